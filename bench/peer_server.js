// The peer for the control-server benchmark: the same 64-character reply to GET /ping,
// from Node's own HTTP/1.1 and cleartext HTTP/2 servers.  node peer_server.js HTTP1_PORT HTTP2_PORT
const http = require('node:http');
const http2 = require('node:http2');

const body = 'f'.repeat(64);
const headers = { 'content-type': 'text/plain; charset=utf-8', 'content-length': body.length };
const [http1Port, http2Port] = process.argv.slice(2).map(Number);

http.createServer((req, res) => { res.writeHead(200, headers); res.end(body); })
  .listen(http1Port, '127.0.0.1');
http2.createServer((req, res) => { res.writeHead(200, headers); res.end(body); })
  .listen(http2Port, '127.0.0.1');
console.log('peer listening');
