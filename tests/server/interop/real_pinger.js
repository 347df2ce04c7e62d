// A real RakNet 4.081 peer (the raknet-native addon) that sends the game server one
// unconnected ping, without connecting.
// Usage: node real_pinger.js ADDON HOST PORT
// Prints the answer as "pong=TEXT" (the response data after the identifier and the 4 time
// bytes) and exits 0; exits 1 with "timeout=1" when no pong comes.
'use strict'

const [addonPath, host, portText] = process.argv.slice(2)
const addon = require(require('path').resolve(addonPath))

const ID_UNCONNECTED_PONG = 28
const PONG_HEADER_BYTES = 5
const WAIT_MS = 5000

const peer = new addon.RakClient(host, Number(portText), {})
function finish (status) {
  try { peer.close() } catch (e) { }
  process.exit(status)
}
setTimeout(() => { console.log('timeout=1'); finish(1) }, WAIT_MS)

peer.listen((buffers) => {
  for (const data of buffers) {
    const buf = Buffer.from(data)
    if (buf[0] !== ID_UNCONNECTED_PONG) continue
    console.log(`pong=${buf.subarray(PONG_HEADER_BYTES).toString('latin1')}`)
    finish(0)
  }
})
peer.ping()
