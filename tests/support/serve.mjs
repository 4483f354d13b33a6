// `vantora serve` as the node tests start it: a configuration file and a
// configuration home of its own in a new temporary folder, any free port, no
// grace at the end. Resolves once it listens.
//
//   const s = await startServe(binary, {config, args, env, prefix});
//   s.url; s.dir; s.configPath; s.stderr; await s.stop() -> {code, stderr}
//
// `args` may be a function of the folder, for files the server writes there.
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import {mkdtempSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

export async function startServe(binary, {config, args = [], env = {}, prefix = 'vantora-serve-'}) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const configPath = join(dir, 'config.json');
  writeFileSync(configPath, JSON.stringify(config));
  const extra = typeof args === 'function' ? args(dir) : args;
  const child = spawn(binary, ['serve', '--port', '0', '--quiet', '--grace', '0',
                               '--config', configPath, ...extra], {
    env: {...process.env, XDG_CONFIG_HOME: dir, HOME: dir, ...env},
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  const exited = once(child, 'exit');
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (c) => {
      stdout += c;
      const m = /^listening on (http:\/\/\S+)$/m.exec(stdout);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`vantora serve exited ${code}: ${stderr}`)));
  });
  let stopped;
  return {
    url, dir, configPath,
    get stderr() { return stderr; },
    // SIGTERM; once it has gone, its exit status and standard error. Later
    // calls answer the same.
    stop() {
      stopped ??= (async () => {
        child.kill('SIGTERM');
        const [code] = await exited;
        return {code, stderr};
      })();
      return stopped;
    },
  };
}
