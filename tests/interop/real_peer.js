// A real RakNet 4.081 peer (the raknet-native addon), driven by line commands, for the
// interoperability tests of our peer.
//
// Usage: node real_peer.js ADDON server PORT
//        node real_peer.js ADDON client HOST PORT
// Standard input, one command a line:
//   send SIZE TAG   a SIZE-byte message made by pattern(), RELIABLE_ORDERED, HIGH_PRIORITY,
//                   channel 0, to the server (client) or to the last connected system (server)
//   close           close() the addon's peer (the client's is Shutdown(300))
//   ping            an unconnected ping to the server (client only)
// Standard output, one event a line:
//   ready                        listening (server) or connecting (client)
//   event ID LENGTH              a RakNet message below the application range
//   message SIZE TAG ok|bad      an application message and whether its bytes are right
//   closed
// Exits when its input ends, or after LIFETIME_MS in any case.
'use strict'

const path = require('path')
const readline = require('readline')

const [addonPath, mode, ...rest] = process.argv.slice(2)
const addon = require(path.resolve(addonPath))

const HIGH_PRIORITY = 1
const RELIABLE_ORDERED = 3
const FIRST_APPLICATION_TAG = 0x90
const LIFETIME_MS = 120000

// The same bytes the C++ side builds: byte 0 is the tag, then a counting pattern.
function pattern (size, tag) {
  const b = Buffer.alloc(size)
  b[0] = tag
  for (let i = 1; i < size; i++) b[i] = (i * 7 + tag) & 0xff
  return b
}

const say = (line) => process.stdout.write(line + '\n')

function report (buf) {
  const id = buf[0]
  if (id < FIRST_APPLICATION_TAG) {
    say(`event ${id} ${buf.length}`)
    return
  }
  const ok = buf.equals(pattern(buf.length, id))
  say(`message ${buf.length} ${id} ${ok ? 'ok' : 'bad'}`)
}

let peer = null
let lastAddress = null
let send = null

if (mode === 'server') {
  const port = Number(rest[0])
  peer = new addon.RakServer('127.0.0.1', port, { maxConnections: 16 })
  peer.listen((packets) => {
    for (const [data, address] of packets) {
      const buf = Buffer.from(data)
      if (buf[0] === 19) lastAddress = address // ID_NEW_INCOMING_CONNECTION
      report(buf)
    }
  })
  send = (bytes) => {
    if (!lastAddress) return
    const [host, p] = lastAddress.split('/')
    peer.send(host, Number(p), new Uint8Array(bytes).buffer, HIGH_PRIORITY, RELIABLE_ORDERED, 0, false)
  }
} else if (mode === 'client') {
  const [host, portText] = rest
  peer = new addon.RakClient(host, Number(portText), {})
  peer.listen((buffers) => {
    for (const data of buffers) report(Buffer.from(data))
  })
  peer.connect()
  send = (bytes) => peer.send(new Uint8Array(bytes).buffer, HIGH_PRIORITY, RELIABLE_ORDERED, 0, false)
} else {
  process.stderr.write('usage: real_peer.js ADDON server PORT | client HOST PORT\n')
  process.exit(2)
}
say('ready')

let closed = false
function close () {
  if (closed) return
  closed = true
  try { peer.close() } catch (e) { }
  say('closed')
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, a, b] = line.trim().split(/\s+/)
  if (command === 'send' && !closed) send(pattern(Number(a), Number(b)))
  else if (command === 'close') close()
  else if (command === 'ping' && mode === 'client') peer.ping()
}).on('close', () => { close(); process.exit(0) })

setTimeout(() => { close(); process.exit(0) }, LIFETIME_MS)
