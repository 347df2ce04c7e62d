// A real RakNet 4.081 client (the raknet-native addon) against the game server.
// Usage: node real_client.js ADDON HOST PORT [stay]
// Prints what it sees as key=value lines; exits 0 once done, 1 on a time-out.
// With "stay" it only waits for its seat, reports it and then stays connected until the
// connection ends ("ended=ID").
'use strict'

const [addonPath, host, portText, mode] = process.argv.slice(2)
const stay = mode === 'stay'
const addon = require(require('path').resolve(addonPath))

const HIGH_PRIORITY = 1
const RELIABLE_ORDERED = 3
const ID_CONNECTION_REQUEST_ACCEPTED = 16
const ID_INVALID_PASSWORD = 24
const ENDINGS = new Set([17, 20, 21, 22, 23, 24, 25]) // failed, full, closed, lost, banned, password, protocol
const ID_ASSIGN_PLAYER1 = 136
const ID_ASSIGN_PLAYER2 = 137
const ID_MATCH_STATE = 138
const COUNT_MS = 2000
const SENT_Y = 111.5

const report = (key, value) => console.log(`${key}=${value}`)
const client = new addon.RakClient(host, Number(portText), {})
let phase = 'connecting'
let countStart = 0
let counted = 0

function finish (status) {
  try { client.close() } catch (e) { }
  process.exit(status)
}
setTimeout(() => { report('timeout', phase); finish(1) }, stay ? 60000 : 15000)

function send (bytes) {
  client.send(new Uint8Array(bytes).buffer, HIGH_PRIORITY, RELIABLE_ORDERED, 0, false)
}

function position (x, y) {
  const b = Buffer.alloc(9)
  b[0] = 134
  b.writeFloatLE(x, 1)
  b.writeFloatLE(y, 5)
  return [...b]
}

function handle (buf) {
  const id = buf[0]
  if (id === ID_CONNECTION_REQUEST_ACCEPTED) { report('connected', 1); return }
  if (ENDINGS.has(id)) {
    report(id === ID_INVALID_PASSWORD ? 'refused' : 'ended', id)
    finish(0)
  }
  if (id === ID_ASSIGN_PLAYER1 || id === ID_ASSIGN_PLAYER2) {
    report('assigned', id)
    report('assignLength', buf.length)
    report('assignInPlay', buf[1])
    phase = stay ? 'staying' : 'counting'
    countStart = Date.now()
    return
  }
  if (stay) return
  if (id !== ID_MATCH_STATE) { report('unexpected', id); return }
  if (buf.length !== 383) report('stateLength', buf.length)
  const inPlay = buf[1]
  const paddleY = buf.readFloatLE(7)
  if (phase === 'counting') {
    if (Date.now() - countStart < COUNT_MS) { counted++; return }
    report('statesIn2s', counted)
    phase = 'position'
    send(position(200, SENT_Y))
  } else if (phase === 'position' && paddleY === SENT_Y) {
    report('positionApplied', 1)
    phase = 'start'
    send([0x8C, 0x00, 0x00, 0x00])
  } else if (phase === 'start' && inPlay === 1) {
    report('startApplied', 1)
    report('ballX', buf.readFloatLE(363))
    finish(0)
  }
}

client.listen((buffers) => { for (const b of buffers) handle(Buffer.from(b)) })
client.connect()
