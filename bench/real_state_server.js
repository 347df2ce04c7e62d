// A server on the real RakNet 4.081 library (the raknet-native addon) carrying the game
// server's traffic, for comparing its CPU with ours: it takes up to 8 players, answers each
// with a 383-byte assignment, and sends every player a 383-byte state 30 times a second,
// HIGH_PRIORITY RELIABLE_ORDERED on channel 0, as the game server does. What the players send
// is read and counted. No password (the addon's server sets none).
// Usage: node real_state_server.js ADDON PORT
// Prints "listening" once started and "seated N" for each player.
'use strict'

const [addonPath, portText] = process.argv.slice(2)
const addon = require(require('path').resolve(addonPath))

const HIGH_PRIORITY = 1
const RELIABLE_ORDERED = 3
const ID_NEW_INCOMING_CONNECTION = 19
const ID_ASSIGN_PLAYER1 = 136
const ID_ASSIGN_PLAYER2 = 137
const ID_MATCH_STATE = 138
const RECORD_BYTES = 383
const PLAYERS = 8
const BROADCAST_MS = 1000 / 30

const server = new addon.RakServer('127.0.0.1', Number(portText), { maxConnections: PLAYERS })
const players = []
let received = 0

function record (id) {
  const b = new Uint8Array(RECORD_BYTES)
  b[0] = id
  return b.buffer
}

function sendTo (address, bytes) {
  const [host, port] = address.split('/')
  server.send(host, Number(port), bytes, HIGH_PRIORITY, RELIABLE_ORDERED, 0, false)
}

server.listen((packets) => {
  for (const [data, address] of packets) {
    const id = new Uint8Array(data)[0]
    if (id === ID_NEW_INCOMING_CONNECTION && players.length < PLAYERS) {
      sendTo(address, record(players.length % 2 === 0 ? ID_ASSIGN_PLAYER1 : ID_ASSIGN_PLAYER2))
      players.push(address)
      console.log(`seated ${players.length}`)
    } else {
      received++
    }
  }
})

// The broadcast, on the game server's schedule: one state per player every 1000/30 ms.
let next = Date.now()
function broadcast () {
  for (const address of players) sendTo(address, record(ID_MATCH_STATE))
  next += BROADCAST_MS
  setTimeout(broadcast, Math.max(0, next - Date.now()))
}
broadcast()
console.log('listening')
process.on('SIGTERM', () => {
  try { server.close() } catch (e) { }
  process.exit(0)
})
