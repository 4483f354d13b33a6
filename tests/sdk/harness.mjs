// What the SDK tests share: a local upstream that answers like each provider
// with the fixture streams, and the real `vantora serve` in a child process
// whose routes point at it, recording to a session file.
import {once} from 'node:events';
import {createHash, createHmac} from 'node:crypto';
import {readFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {join} from 'node:path';

import {startServe as serve} from '../support/serve.mjs';

export const BINARY = process.env.VANTORA_BINARY;
if (!BINARY) throw new Error('VANTORA_BINARY must name the vantora binary to test');
export const STREAMS = process.env.VANTORA_STREAMS ??
    new URL('../fixtures/streams/', import.meta.url).pathname;

export function fixture(name) {
  return readFileSync(join(STREAMS, name));
}

export function assembled(name) {
  return JSON.parse(fixture(name).toString('utf8'));
}

// One of the SDKs, with a hint when tests/sdk has not been installed.
export async function sdk(name) {
  try {
    return await import(name);
  } catch (e) {
    throw new Error(`${name} is not installed: run scripts/install-deps (npm ci in tests/sdk): ` +
                    e.message);
  }
}

const {SignatureV4} = await sdk('@smithy/signature-v4');

// The AWS credentials the upstream knows: a request signed with SigV4 is
// checked as Bedrock checks it.
export const AWS_CREDENTIALS = {accessKeyId: 'AKIAVANTORATEST00001',
                                secretAccessKey: 'vantora/test/secret/0123456789abcdefABCDEF'};

// SHA-256 and its HMAC in the form the signer asks for.
class Sha256 {
  constructor(secret) {
    this.hash = secret ? createHmac('sha256', secret) : createHash('sha256');
  }
  update(data) {
    this.hash.update(data);
  }
  async digest() {
    return new Uint8Array(this.hash.digest());
  }
}

// Whether a request's SigV4 signature is the one its own method, path,
// query, signed headers (the Host among them) and body give.
async function signatureHolds(req, url, body) {
  const fields = Object.fromEntries(req.headers.authorization.replace(/^AWS4-HMAC-SHA256 +/, '')
                                        .split(/, */).map((f) => f.split('=')));
  const [, , region, service] = (fields.Credential ?? '').split('/');
  const names = (fields.SignedHeaders ?? '').split(';');
  const headers = {};
  for (const name of names) headers[name] = req.headers[name] ?? '';
  const amzDate = req.headers['x-amz-date'] ?? '';
  const date = new Date(amzDate.replace(/^(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)Z$/,
                                        '$1-$2-$3T$4:$5:$6Z'));
  const signer = new SignatureV4({credentials: AWS_CREDENTIALS, region, service, sha256: Sha256});
  const again = await signer.sign({
    method: req.method, protocol: 'http:', hostname: url.hostname, port: Number(url.port),
    path: url.pathname, query: Object.fromEntries(url.searchParams), headers, body,
  }, {signingDate: date, signableHeaders: new Set(names)});
  return again.headers.authorization.endsWith(`Signature=${fields.Signature}`);
}

const EVENT_STREAM = 'application/vnd.amazon.eventstream';
const SSE = 'text/event-stream';

// Request paths as each provider's API names them (after the route prefix),
// with the fixture that answers and its content type.
const ANSWERS = [
  [/^\/model\/[^/]+\/converse-stream$/, 'bedrock_converse.eventstream', EVENT_STREAM],
  [/^\/model\/[^/]+\/invoke-with-response-stream$/, 'bedrock_invoke.eventstream', EVENT_STREAM],
  [/^\/openai\/deployments\/[^/]+\/chat\/completions$/, 'azure_chat.sse', SSE],
  [/^\/v2\/chat$/, 'cohere_chat.sse', SSE],
];

// The upstream on 127.0.0.1, port chosen by the system. Every request it
// received is kept as {method, path, query, headers, body}.
export async function startUpstream() {
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url, `http://${req.headers.host}`);
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({method: req.method, path: url.pathname, query: url.searchParams,
                     headers: req.headers, body});
      if (req.headers.authorization?.startsWith('AWS4-HMAC-SHA256') &&
          !await signatureHolds(req, url, body)) {
        // Bedrock's answer to a signature that does not match.
        res.writeHead(403, {'content-type': 'application/json',
                            'x-amzn-errortype': 'InvalidSignatureException'});
        res.end(JSON.stringify({message: 'The request signature we calculated does not match ' +
                                'the signature you provided. Check your AWS Secret Access Key ' +
                                'and signing method. Consult the service documentation for ' +
                                'details.'}));
        return;
      }
      const answer = ANSWERS.find(([pattern]) => pattern.test(url.pathname));
      if (!answer || req.method !== 'POST') {
        res.writeHead(404, {'content-type': 'application/json'});
        res.end(JSON.stringify({message: `no answer for ${req.method} ${url.pathname}`}));
        return;
      }
      res.writeHead(200, {'content-type': answer[2]});
      res.end(fixture(answer[1]));
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    async close() {
      server.closeAllConnections();
      server.close();
    },
  };
}

// `vantora serve --record` with a configuration whose routes are `routes`
// ({prefix: upstream}); resolves once it listens.
export async function startServe(routes) {
  const config = {
    bind: '127.0.0.1', port: 0,
    routes: Object.entries(routes).map(([prefix, upstream]) => ({prefix, upstream})),
  };
  const server = await serve(BINARY, {config, args: (dir) => ['--record', join(dir, 'session.vantora')],
                                      prefix: 'vantora-sdk-'});
  const recordPath = join(server.dir, 'session.vantora');
  let stopped;
  return {
    url: server.url,
    // SIGTERM; once it has gone, its exit status, standard error and the
    // exchanges of the session file it wrote. Later calls answer the same.
    stop() {
      stopped ??= (async () => {
        const {code, stderr} = await server.stop();
        const lines = readFileSync(recordPath, 'utf8').split('\n').filter((l) => l !== '');
        return {code, stderr, exchanges: lines.slice(1).map((l) => JSON.parse(l))};
      })();
      return stopped;
    },
  };
}
