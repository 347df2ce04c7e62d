// Two real RakNet 4.081 clients (the raknet-native addon) seated in one match: player 2
// starts it, then both hold their paddles at fixed heights, and player 1 prints the states.
// Usage: node fixed_paddles.js ADDON HOST PORT PLAYER1_Y PLAYER2_Y COUNT
// Prints "state=HEX" per ID_MATCH_STATE record from the start on, "done=1" after COUNT of
// them or the match's end; exits 1 on a time-out.
'use strict'

const [addonPath, host, portText, y1Text, y2Text, countText] = process.argv.slice(2)
const addon = require(require('path').resolve(addonPath))

const HIGH_PRIORITY = 1
const RELIABLE_ORDERED = 3
const ID_ASSIGN_PLAYER1 = 136
const ID_ASSIGN_PLAYER2 = 137
const ID_MATCH_STATE = 138
const PLAYER_X = [200, 804]
const Y = [Number(y1Text), Number(y2Text)]
const COUNT = Number(countText)
const DEADLINE_MS = 30000

const report = (key, value) => console.log(`${key}=${value}`)
const clients = []
const placed = [false, false]
let started = false
let printed = 0

function finish (status) {
  for (const c of clients) { try { c.close() } catch (e) { } }
  process.exit(status)
}
setTimeout(() => { report('timeout', printed); finish(1) }, DEADLINE_MS)

function send (client, bytes) {
  client.send(new Uint8Array(bytes).buffer, HIGH_PRIORITY, RELIABLE_ORDERED, 0, false)
}

function position (player) {
  const b = Buffer.alloc(9)
  b[0] = 134
  b.writeFloatLE(PLAYER_X[player], 1)
  b.writeFloatLE(Y[player], 5)
  return [...b]
}

function handle (player, buf) {
  const id = buf[0]
  if (player === 0 && id === ID_ASSIGN_PLAYER1) { connect(1); return }
  if (player === 1 && id === ID_ASSIGN_PLAYER2) {
    send(clients[1], [0x8C, 0x00, 0x00, 0x00])
    started = true
    return
  }
  if (id !== ID_MATCH_STATE || !started) return
  // Placed once the restarted match is seen: a start lays the paddles out again.
  if (!placed[player] && buf[1] === 1) {
    send(clients[player], position(player))
    placed[player] = true
  }
  if (player !== 0) return
  report('state', buf.toString('hex'))
  printed++
  if (printed >= COUNT || buf[2] === 1) { report('done', 1); finish(0) }
}

function connect (player) {
  const client = new addon.RakClient(host, Number(portText), {})
  clients[player] = client
  client.listen((buffers) => { for (const b of buffers) handle(player, Buffer.from(b)) })
  client.connect()
}

connect(0)
