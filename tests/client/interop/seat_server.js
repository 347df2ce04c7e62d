// A real RakNet 4.081 server (the raknet-native addon) playing the game server's side for
// one client: seats it with a 136 record, sends one 138, and counts what the client sends.
// Usage: node seat_server.js ADDON PORT
// Prints key=value lines; exits 0 after counting for 2 s, 1 on a time-out.
'use strict'

const [addonPath, portText] = process.argv.slice(2)
const addon = require(addonPath)

const HIGH_PRIORITY = 1
const RELIABLE_ORDERED = 3
const ID_NEW_INCOMING_CONNECTION = 19
const ID_PADDLE_POSITION = 134
const ID_START_MATCH = 140
const COUNT_MS = 2000

const report = (key, value) => console.log(`${key}=${value}`)
const server = new addon.RakServer('127.0.0.1', Number(portText), { maxConnections: 4 })
let phase = 'waiting'
let seatedAt = 0
let positions = 0
let badLength = 0
let starts = 0
let lastX = null
let lastY = null

function finish (status) {
  try { server.close() } catch (e) { }
  process.exit(status)
}
setTimeout(() => { report('timeout', phase); finish(1) }, 20000)

// The match as the server lays it out before its first start; byte 0 names the message.
function record (id, player1Score) {
  const b = Buffer.alloc(383)
  b[0] = id
  for (const [base, x] of [[3, 200], [183, 804]]) {
    b.writeFloatLE(x, base)
    b.writeFloatLE(334, base + 4)
    for (let i = 0; i < 18; i++) b[base + 8 + i] = 1
  }
  b.writeInt32LE(player1Score, 179)
  b.writeFloatLE(502, 363)
  b.writeFloatLE(374, 367)
  b.writeFloatLE(5, 371)
  return b
}

function sendTo (address, bytes) {
  const [host, port] = address.split('/')
  const copy = new Uint8Array(bytes).buffer
  server.send(host, Number(port), copy, HIGH_PRIORITY, RELIABLE_ORDERED, 0, false)
}

function handle (buf, address) {
  const id = buf[0]
  if (id === ID_NEW_INCOMING_CONNECTION && phase === 'waiting') {
    sendTo(address, record(136, 0))
    report('seated', 1)
    phase = 'counting'
    seatedAt = Date.now()
    setTimeout(() => sendTo(address, record(138, 7)), 300)
    setTimeout(() => {
      report('positions', positions)
      report('badLength', badLength)
      report('starts', starts)
      report('lastX', lastX)
      report('lastY', lastY)
      finish(0)
    }, COUNT_MS)
    return
  }
  if (phase !== 'counting') return
  if (id === ID_PADDLE_POSITION) {
    if (buf.length !== 9) { badLength++; return }
    positions++
    lastX = buf.readFloatLE(1)
    lastY = buf.readFloatLE(5)
  } else if (id === ID_START_MATCH) {
    starts++
  }
}

server.listen((packets) => {
  for (const [data, address] of packets) handle(Buffer.from(data), address)
})
report('listening', 1)
