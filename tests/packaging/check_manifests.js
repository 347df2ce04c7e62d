// node check_manifests.js DEPLOY_DIR VERSION: the Agones manifests' shape, as far as it can be
// checked without Kubernetes. Prints one line per fault and exits 1 when there is any.

'use strict';
const fs = require('fs');
const path = require('path');
const YAML = require(path.join(__dirname, '../interop/node_modules/yaml'));

const [dir, version] = process.argv.slice(2);
const faults = [];
const expect = (ok, what) => { if (!ok) faults.push(what); };
const read = (name) => YAML.parse(fs.readFileSync(path.join(dir, name), 'utf8'));

const fleet = read('fleet.yaml');
expect(fleet.apiVersion === 'agones.dev/v1' && fleet.kind === 'Fleet', 'fleet.yaml is not an agones.dev/v1 Fleet');
const gameServer = (fleet.spec && fleet.spec.template && fleet.spec.template.spec) || {};
const ports = gameServer.ports || [];
expect(ports.length === 1, 'the fleet names one port');
const port = ports[0] || {};
expect(port.protocol === 'UDP', 'the game port is not UDP');
const pod = (gameServer.template && gameServer.template.spec) || {};
const containers = pod.containers || [];
expect(containers.length === 1, 'the pod has one container');
const server = containers[0] || {};
const env = Object.fromEntries((server.env || []).map((e) => [e.name, e.value]));
expect(String(port.containerPort) === env.TRAMBOLIX_PORT, 'containerPort is not the TRAMBOLIX_PORT the server listens on');
expect((server.image || '').endsWith(`/trambolix-server:${version}`), `the image is not trambolix-server:${version}`);
const args = server.args || [];
expect(args.includes('--agones'), 'the server does not run with --agones');
expect(args.includes('--reuse-seats'), 'the server does not free the seats of players who leave');
const health = gameServer.health || {};
// The server pings every 2 s: a period must hold two of them.
expect(!health.disabled && health.periodSeconds >= 4, 'the health period is shorter than two of the server\'s pings');
expect(health.failureThreshold >= 1, 'the health check has no failure threshold');
const security = server.securityContext || {};
expect(security.runAsNonRoot === true && security.runAsUser === 65532, 'the server does not run as the image\'s own user');
expect((security.capabilities && security.capabilities.drop || []).includes('ALL'), 'the server keeps capabilities');

const autoscaler = read('fleetautoscaler.yaml');
expect(autoscaler.apiVersion === 'autoscaling.agones.dev/v1' && autoscaler.kind === 'FleetAutoscaler',
       'fleetautoscaler.yaml is not an autoscaling.agones.dev/v1 FleetAutoscaler');
const scaling = autoscaler.spec || {};
expect(scaling.fleetName === (fleet.metadata && fleet.metadata.name), 'the autoscaler scales another fleet');
const buffer = (scaling.policy && scaling.policy.type === 'Buffer' && scaling.policy.buffer) || {};
expect(buffer.bufferSize >= 1 && buffer.minReplicas >= buffer.bufferSize && buffer.maxReplicas > buffer.minReplicas,
       'the buffer policy does not keep 1 <= bufferSize <= minReplicas < maxReplicas');

for (const fault of faults) console.log(fault);
process.exit(faults.length === 0 ? 0 : 1);
