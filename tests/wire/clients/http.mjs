// Node's own HTTP/1.1 client (node:http) against the service, for the wire
// tests: three requests over one keep-alive agent that holds a single socket,
// so the second and third must reuse the connection of the first.
//
//   node http.mjs BASE_URL
//
// Prints one JSON array on standard output, one entry per request, with what
// the client saw; the Python test makes the assertions. Every request has a
// deadline, and the whole run has one more, so a silent server cannot hang it.

import http from 'node:http';

const REQUEST_TIMEOUT_MS = 5000;
const RUN_TIMEOUT_MS = 15000;

setTimeout(() => {
  console.error(`node:http client: no result within ${RUN_TIMEOUT_MS} ms`);
  process.exit(2);
}, RUN_TIMEOUT_MS).unref();

const base = process.argv[2];
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const socketIds = new WeakMap();
let nextSocketId = 0;

function exchange(method, path) {
  return new Promise((resolve, reject) => {
    const req = http.request(new URL(path, base), { method, agent }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({
        method,
        path,
        socket: socketIds.get(req.socket),
        httpVersion: res.httpVersion,
        status: res.statusCode,
        statusMessage: res.statusMessage,
        headers: res.headers,
        body: Buffer.concat(chunks).toString('latin1'),
      }));
      res.on('error', reject);
    });
    req.on('socket', (socket) => {
      if (!socketIds.has(socket)) socketIds.set(socket, nextSocketId++);
    });
    req.setTimeout(REQUEST_TIMEOUT_MS, () => req.destroy(new Error(`${method} ${path}: timed out`)));
    req.on('error', reject);
    req.end();
  });
}

const results = [];
for (const [method, path] of [['GET', '/'], ['HEAD', '/page'], ['GET', '/x//y?q=1']]) {
  results.push(await exchange(method, path));
}
agent.destroy();
console.log(JSON.stringify(results));
