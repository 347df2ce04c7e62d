// A real RakNet 4.081 client (the raknet-native addon) that sends the game server one message
// as large as a split message gets: 4 090 fragments at MTU 1492, an unknown identifier, a
// marker text and a zero byte, then filler.
// Usage: node big_message_client.js ADDON HOST PORT DELAY_MS
// Prints "seated" once assigned a seat and "sent" when the message has been handed to RakNet
// DELAY_MS later; then stays connected until killed or 60 s have passed.
'use strict'

const [addonPath, host, portText, delayText] = process.argv.slice(2)
const addon = require(require('path').resolve(addonPath))

const HIGH_PRIORITY = 1
const RELIABLE_ORDERED = 3
const ID_ASSIGN_PLAYER1 = 136
const ID_ASSIGN_PLAYER2 = 137
const FRAGMENTS = 4090
const FRAGMENT_BYTES = 1432 // what RakNet puts in one fragment at MTU 1492
const MARKER = 'honest-split'

const client = new addon.RakClient(host, Number(portText), {})
let seated = false
setTimeout(() => { try { client.close() } catch (e) { } process.exit(0) }, 60000)

function sendBig () {
  const message = Buffer.alloc(FRAGMENTS * FRAGMENT_BYTES, 0x41)
  message[0] = 0xF0
  message.write(MARKER, 1, 'latin1')
  message[1 + MARKER.length] = 0
  client.send(message.buffer.slice(message.byteOffset, message.byteOffset + message.length), HIGH_PRIORITY,
    RELIABLE_ORDERED, 0, false)
  console.log(`sent ${message.length}`)
}

client.listen((buffers) => {
  for (const b of buffers) {
    const id = new Uint8Array(b)[0]
    if (!seated && (id === ID_ASSIGN_PLAYER1 || id === ID_ASSIGN_PLAYER2)) {
      seated = true
      console.log('seated')
      setTimeout(sendBig, Number(delayText))
    }
  }
})
client.connect()
