// A stand-in for the Agones SDK sidecar, for the --agones test: the REST gateway of the SDK
// service agones.dev.sdk.SDK on 127.0.0.1.
//
//     node agones_sidecar.js HTTP_PORT GAME_PORT
//
// The methods and their request messages come from the SDK's own published service
// definition (the npm package @google-cloud/agones-sdk: the SDK service and its messages,
// compiled from sdk.proto); the routes are sdk.proto's google.api.http options, which the
// compiled form leaves out. A body is read into the method's request message and refused
// (400) with a field the message does not have.
//
// Lines on standard output, one per event:
//     LISTENING                    the gateway takes calls
//     CALL <method> <body as JSON> a call was answered 200
//     FAILED <method>              a call was answered 500 (after "fail", below)
//     PROBE <answered|silent>      after Ready: whether GAME_PORT answered a RakNet ping
// Lines on standard input: "fail" answers every call 500 from then on, "ok" answers again.

'use strict';
const http = require('http');
const dgram = require('dgram');
const path = require('path');
const readline = require('readline');

const sdkDir = path.join(__dirname, '../interop/node_modules/@google-cloud/agones-sdk/lib');
const service = require(path.join(sdkDir, 'sdk_grpc_pb.js'))['agones.dev.sdk.SDK'];

// sdk.proto: rpc NAME (...) { option (google.api.http) = { VERB: "ROUTE" body: "*" }; }
const ROUTES = {
    ready: ['POST', '/ready'],
    allocate: ['POST', '/allocate'],
    shutdown: ['POST', '/shutdown'],
    health: ['POST', '/health'],
    getGameServer: ['GET', '/gameserver'],
    setLabel: ['PUT', '/metadata/label'],
    setAnnotation: ['PUT', '/metadata/annotation'],
    reserve: ['POST', '/reserve'],
};
const byRoute = new Map();
for (const [method, [verb, route]] of Object.entries(ROUTES)) {
    if (!service[method]) throw new Error(`the SDK service has no method ${method}`);
    byRoute.set(`${verb} ${route}`, method);
}

// The JSON body as the method's request message; null when it has a field the message lacks.
function asRequest(method, body) {
    const Message = service[method].requestType;
    const message = new Message();
    const fields = Object.keys(new Message().toObject());
    for (const [field, value] of Object.entries(body)) {
        if (!fields.includes(field)) return null;
        message['set' + field[0].toUpperCase() + field.slice(1)](value);
    }
    return message.toObject();
}

const [httpPort, gamePort] = process.argv.slice(2).map(Number);
let failing = false;
readline.createInterface({ input: process.stdin }).on('line', (line) => {
    if (line.trim() === 'fail') failing = true;
    if (line.trim() === 'ok') failing = false;
});

// RakNet's unconnected ping (ID 0x01: time, offline magic, GUID); the answer is 0x1C.
const OFFLINE_MAGIC = Buffer.from('00ffff00fefefefefdfdfdfd12345678', 'hex');
function probeGamePort() {
    const socket = dgram.createSocket('udp4');
    const ping = Buffer.concat([Buffer.from([0x01]), Buffer.alloc(8), OFFLINE_MAGIC, Buffer.alloc(8, 7)]);
    let answered = false;
    socket.on('message', (data) => { answered = answered || data[0] === 0x1c; });
    socket.send(ping, gamePort, '127.0.0.1');
    setTimeout(() => {
        console.log(`PROBE ${answered ? 'answered' : 'silent'}`);
        socket.close();
    }, 300);
}

const server = http.createServer((request, response) => {
    let text = '';
    request.on('data', (chunk) => { text += chunk; });
    request.on('end', () => {
        const method = byRoute.get(`${request.method} ${request.url}`);
        let body = null;
        try { body = method && asRequest(method, text === '' ? {} : JSON.parse(text)); } catch (e) { body = null; }
        if (!method || body === null) {
            response.writeHead(method ? 400 : 404).end();
            return;
        }
        if (failing) {
            console.log(`FAILED ${method}`);
            response.writeHead(500).end();
            return;
        }
        console.log(`CALL ${method} ${JSON.stringify(body)}`);
        response.writeHead(200, { 'Content-Type': 'application/json' }).end('{}');
        if (method === 'ready') probeGamePort();
    });
});
server.listen(httpPort, '127.0.0.1', () => console.log('LISTENING'));
