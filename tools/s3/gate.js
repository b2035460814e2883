#!/usr/bin/env node
// S3 endpoint for lyr-client tests: s3rver behind a gate that verifies the AWS Signature V4 of
// every request (s3rver itself checks no signature of ours) and refuses a bad one, an unknown
// access key id or a session token other than the one the master hands out with 403.
//
// Usage: node gate.js [--port <port>] [--directory <dir>]
// Listens on 127.0.0.1 (port 0: any free port) and prints "s3 127.0.0.1:<port>" once it
// accepts connections. Reads commands on standard input, one per line, each answered on
// standard output with "ok" or "error <text>":
//   credentials <access-key-id> <secret> [<session-token>]   accept this key (and token)
//   forget <access-key-id>
//   fault 503 <count>            the next <count> requests get 503 SlowDown
//   fault 416 <count>            the next <count> requests get 416 InvalidRange
//   fault delay <ms> [<count>]   delay the next <count> answers (default: all)
//   fault short <bytes> [<count>]  cut the next <count> object bodies to <bytes>
//   fault cut <bytes> [<count>]    send the next <count> object answers with their full length
//                                  but only <bytes> bytes of body, then close the connection
//   fault content-range <text>     send <text> (- for none) as the Content-Range of every later
//                                  partial object answer
//   clear-faults
// Ends on SIGTERM, SIGINT or the end of standard input.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');
const S3rver = require('s3rver');
const { HttpRequest } = require('@smithy/protocol-http');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');

const MAX_CLOCK_SKEW_MS = 15 * 60 * 1000;

function parseArguments(argv) {
  const options = { port: 0, directory: null };
  for (let i = 2; i < argv.length; i += 2) {
    if (argv[i] === '--port') options.port = Number(argv[i + 1]);
    else if (argv[i] === '--directory') options.directory = argv[i + 1];
    else throw new Error('unknown argument ' + argv[i]);
  }
  if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) {
    throw new Error('bad port');
  }
  return options;
}

// access key id -> { secret, token (null: no token accepted) }
const keys = new Map();
const faults = {
  error503: 0, error416: 0, delayMs: 0, delayCount: 0, shortBytes: 0, shortCount: 0,
  cutBytes: 0, cutCount: 0, contentRange: null,
};

function errorXml(code, message) {
  return '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>' + code + '</Code><Message>' +
      message + '</Message></Error>';
}

function refuse(res, status, code, message) {
  const body = errorXml(code, message);
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// "AWS4-HMAC-SHA256 Credential=<id>/<date>/<region>/<service>/aws4_request,
//  SignedHeaders=<h1;h2>, Signature=<hex>"
function parseAuthorization(header) {
  const match = /^AWS4-HMAC-SHA256 Credential=([^/,\s]+)\/(\d{8})\/([^/,\s]+)\/([^/,\s]+)\/aws4_request,\s*SignedHeaders=([^,\s]+),\s*Signature=([0-9a-f]{64})$/.exec(header || '');
  if (!match) return null;
  return {
    accessKeyId: match[1], date: match[2], region: match[3], service: match[4],
    signedHeaders: match[5].split(';'), signature: match[6],
  };
}

function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// The reason the request is refused, or null when its signature holds.
async function verify(req) {
  const auth = parseAuthorization(req.headers.authorization);
  if (!auth) return ['AccessDenied', 'a request must be signed with AWS Signature V4'];
  const key = keys.get(auth.accessKeyId);
  if (!key) return ['InvalidAccessKeyId', 'unknown access key id'];
  const token = req.headers['x-amz-security-token'];
  if ((key.token || null) !== (token || null)) {
    return ['InvalidToken', 'the session token is not the one issued for this key'];
  }
  const signingDate = parseAmzDate(req.headers['x-amz-date']);
  if (!signingDate || signingDate.toISOString().slice(0, 10).replace(/-/g, '') !== auth.date) {
    return ['AccessDenied', 'x-amz-date is missing or does not match the credential scope'];
  }
  if (Math.abs(Date.now() - signingDate.getTime()) > MAX_CLOCK_SKEW_MS) {
    return ['RequestTimeTooSkewed', 'the request time is too far from the server time'];
  }
  const headers = {};
  for (const name of auth.signedHeaders) {
    if (req.headers[name] === undefined) return ['AccessDenied', 'signed header ' + name + ' is missing'];
    headers[name] = req.headers[name];
  }
  const url = new URL(req.url, 'http://' + (req.headers.host || 'localhost'));
  const query = {};
  for (const [name, value] of url.searchParams) {
    if (name in query) query[name] = [].concat(query[name], value);
    else query[name] = value;
  }
  const rawPath = req.url.split('?')[0];
  const signer = new SignatureV4({
    credentials: {
      accessKeyId: auth.accessKeyId,
      secretAccessKey: key.secret,
      sessionToken: auth.signedHeaders.includes('x-amz-security-token') ? token : undefined,
    },
    region: auth.region,
    service: auth.service,
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const request = new HttpRequest({
    method: req.method, protocol: 'http:', hostname: url.hostname,
    port: url.port ? Number(url.port) : undefined, path: rawPath, query, headers,
  });
  const signed = await signer.sign(request, {
    signingDate, signableHeaders: new Set(auth.signedHeaders),
  });
  const expected = parseAuthorization(signed.headers.authorization);
  const same = expected && expected.signedHeaders.join(';') === auth.signedHeaders.join(';') &&
      crypto.timingSafeEqual(Buffer.from(expected.signature), Buffer.from(auth.signature));
  return same ? null : ['SignatureDoesNotMatch', 'the request signature does not match'];
}

// Puts the Content-Range fault, if any, into the headers of a partial answer.
function replaceContentRange(headers) {
  if (faults.contentRange === null || headers['content-range'] === undefined) return;
  if (faults.contentRange === '-') delete headers['content-range'];
  else headers['content-range'] = faults.contentRange;
}

function forward(req, res, backendPort) {
  const headers = Object.assign({}, req.headers);
  // s3rver would check the signature against its own account: it gets an anonymous request.
  delete headers.authorization;
  const shortBytes = faults.shortCount > 0 && req.method === 'GET' ? faults.shortBytes : null;
  if (shortBytes !== null) faults.shortCount--;
  const cutBytes = shortBytes === null && faults.cutCount > 0 && req.method === 'GET' ? faults.cutBytes : null;
  if (cutBytes !== null) faults.cutCount--;
  const upstream = http.request({
    host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers,
  }, (answer) => {
    if (cutBytes !== null && answer.statusCode < 300) {
      const chunks = [];
      answer.on('data', (chunk) => chunks.push(chunk));
      answer.on('end', () => {
        res.writeHead(answer.statusCode, answer.headers);
        res.write(Buffer.concat(chunks).subarray(0, cutBytes), () => res.socket.destroy());
      });
      return;
    }
    if (shortBytes === null || answer.statusCode >= 300) {
      replaceContentRange(answer.headers);
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
      return;
    }
    const chunks = [];
    answer.on('data', (chunk) => chunks.push(chunk));
    answer.on('end', () => {
      const body = Buffer.concat(chunks).subarray(0, shortBytes);
      const out = Object.assign({}, answer.headers, { 'content-length': String(body.length) });
      const range = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(answer.headers['content-range'] || '');
      if (range && body.length > 0) {
        out['content-range'] = 'bytes ' + range[1] + '-' + (Number(range[1]) + body.length - 1) + '/' + range[3];
      }
      replaceContentRange(out);
      res.writeHead(answer.statusCode, out);
      res.end(body);
    });
  });
  upstream.on('error', (e) => refuse(res, 502, 'InternalError', e.message));
  req.pipe(upstream);
}

function serve(backendPort) {
  return http.createServer(async (req, res) => {
    try {
      const refusal = await verify(req);
      if (refusal) {
        req.resume();
        refuse(res, 403, refusal[0], refusal[1]);
        return;
      }
      if (faults.error503 > 0) {
        faults.error503--;
        req.resume();
        refuse(res, 503, 'SlowDown', 'please reduce your request rate');
        return;
      }
      if (faults.error416 > 0) {
        faults.error416--;
        req.resume();
        refuse(res, 416, 'InvalidRange', 'the requested range is not satisfiable');
        return;
      }
      if (faults.delayMs > 0 && faults.delayCount !== 0) {
        if (faults.delayCount > 0) faults.delayCount--;
        await new Promise((resolve) => setTimeout(resolve, faults.delayMs));
      }
      forward(req, res, backendPort);
    } catch (e) {
      req.resume();
      refuse(res, 500, 'InternalError', String(e && e.message));
    }
  });
}

function count(text, fallback) {
  if (text === undefined) return fallback;
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0) throw new Error('bad number: ' + text);
  return n;
}

function command(line) {
  const words = line.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return 'error empty command';
  const [name, ...args] = words;
  if (name === 'credentials' && (args.length === 2 || args.length === 3)) {
    keys.set(args[0], { secret: args[1], token: args[2] || null });
  } else if (name === 'forget' && args.length === 1) {
    keys.delete(args[0]);
  } else if (name === 'fault' && args[0] === '503' && args.length === 2) {
    faults.error503 = count(args[1]);
  } else if (name === 'fault' && args[0] === '416' && args.length === 2) {
    faults.error416 = count(args[1]);
  } else if (name === 'fault' && args[0] === 'delay' && (args.length === 2 || args.length === 3)) {
    faults.delayMs = count(args[1]);
    faults.delayCount = count(args[2], -1);
  } else if (name === 'fault' && args[0] === 'short' && (args.length === 2 || args.length === 3)) {
    faults.shortBytes = count(args[1]);
    faults.shortCount = count(args[2], Number.MAX_SAFE_INTEGER);
  } else if (name === 'fault' && args[0] === 'cut' && (args.length === 2 || args.length === 3)) {
    faults.cutBytes = count(args[1]);
    faults.cutCount = count(args[2], Number.MAX_SAFE_INTEGER);
  } else if (name === 'fault' && args[0] === 'content-range' && args.length >= 2) {
    faults.contentRange = args.slice(1).join(' ');
  } else if (name === 'clear-faults' && args.length === 0) {
    Object.assign(faults, {
      error503: 0, error416: 0, delayMs: 0, delayCount: 0, shortBytes: 0, shortCount: 0,
      cutBytes: 0, cutCount: 0, contentRange: null,
    });
  } else {
    return 'error unknown command: ' + line.trim();
  }
  return 'ok';
}

async function main() {
  const options = parseArguments(process.argv);
  const ownDirectory = !options.directory;
  const directory = options.directory || fs.mkdtempSync(path.join(os.tmpdir(), 'lyr-s3-'));
  const backend = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory });
  const backendAddress = await backend.run();
  const gate = serve(backendAddress.port);
  await new Promise((resolve) => gate.listen(options.port, '127.0.0.1', resolve));
  process.stdout.write('s3 127.0.0.1:' + gate.address().port + '\n');

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    gate.close();
    await backend.close();
    if (ownDirectory) fs.rmSync(directory, { recursive: true, force: true });
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  const input = readline.createInterface({ input: process.stdin });
  input.on('line', (line) => {
    let reply;
    try {
      reply = command(line);
    } catch (e) {
      reply = 'error ' + e.message;
    }
    process.stdout.write(reply + '\n');
  });
  input.on('close', stop);
}

main().catch((e) => {
  process.stderr.write('s3 gate: ' + (e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
