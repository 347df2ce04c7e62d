// A real RakNet 4.081 client (the raknet-native addon) that takes a seat on the game server
// and watches the match states arrive for a while.
// Usage: node state_watcher.js ADDON HOST PORT SECONDS
// Prints key=value lines: assigned=ID once seated, then after SECONDS states=N (states
// received) and maxGapMs=M (the longest wait between two of them); ended=ID if the
// connection ends first, timeout=1 if no seat comes. Exits 0 when done, 1 otherwise.
'use strict'

const [addonPath, host, portText, secondsText] = process.argv.slice(2)
const addon = require(require('path').resolve(addonPath))

const ENDINGS = new Set([17, 20, 21, 22, 23, 24, 25]) // failed, full, closed, lost, banned, password, protocol
const ID_ASSIGN_PLAYER1 = 136
const ID_ASSIGN_PLAYER2 = 137
const ID_MATCH_STATE = 138
const SEAT_WAIT_MS = 15000
const watchMs = Number(secondsText) * 1000

const report = (key, value) => console.log(`${key}=${value}`)
const client = new addon.RakClient(host, Number(portText), {})
let seatedAt = 0
let lastState = 0
let states = 0
let maxGap = 0

function finish (status) {
  try { client.close() } catch (e) { }
  process.exit(status)
}
const seatTimer = setTimeout(() => { report('timeout', 1); finish(1) }, SEAT_WAIT_MS)

function handle (buf) {
  const id = buf[0]
  if (ENDINGS.has(id)) { report('ended', id); finish(1) }
  if ((id === ID_ASSIGN_PLAYER1 || id === ID_ASSIGN_PLAYER2) && !seatedAt) {
    clearTimeout(seatTimer)
    report('assigned', id)
    seatedAt = lastState = Date.now()
    setTimeout(() => {
      report('states', states)
      report('maxGapMs', maxGap)
      finish(0)
    }, watchMs)
    return
  }
  if (id !== ID_MATCH_STATE || !seatedAt) return
  const now = Date.now()
  maxGap = Math.max(maxGap, now - lastState)
  lastState = now
  states++
}

client.listen((buffers) => { for (const b of buffers) handle(Buffer.from(b)) })
client.connect()
