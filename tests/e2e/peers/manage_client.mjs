// A manage-plane operator client on Node's own fetch: enrol with a one-time
// code, then call the plane with the bearer token it got.
//
//   import { ManageClient } from './manage_client.mjs';
//   const c = new ManageClient('http://127.0.0.1:9092');
//   const { code } = (await c.enrollStart({ label: 'desk' })).body;
//   const { token } = (await c.enrollComplete(code)).body;
//   (await c.status()).body.peer;
//   await c.exec(['plugin', 'list', '--json']);
//   await c.processStart({ kind: 'transport_http_serve' });
//
// Every call answers { status, body } with the parsed JSON body.
export class ManageClient {
  constructor(base) {
    this.base = base.replace(/\/$/, '');
    this.token = null;
  }

  async call(method, path, { body, headers = {} } = {}) {
    const h = { ...headers };
    if (this.token) h.authorization = `Bearer ${this.token}`;
    if (body !== undefined) h['content-type'] = 'application/json';
    const res = await fetch(this.base + path, {
      method,
      headers: h,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = text;
    }
    return { status: res.status, body: parsed, raw: text };
  }

  enrollStart(body) {
    return this.call('POST', '/v1/manage/enroll/start', { body: body === undefined ? '' : body });
  }

  async enrollComplete(code, label) {
    const r = await this.call('POST', '/v1/manage/enroll/complete', { body: label === undefined ? { code } : { code, label } });
    if (r.status === 200) this.token = r.body.token;
    return r;
  }

  status() {
    return this.call('GET', '/v1/manage/status');
  }

  health() {
    return this.call('GET', '/healthz');
  }

  exec(args) {
    return this.call('POST', '/v1/manage/exec', { body: { args } });
  }

  execStdin(args, stdin) {
    return this.call('POST', '/v1/manage/exec-stdin', { body: { args, stdin } });
  }

  // `files` maps a relative path to the file's bytes (a Buffer or a string).
  pluginStage(files, label) {
    const list = Object.entries(files).map(([relative_path, bytes]) => ({
      relative_path,
      content_b64: Buffer.from(bytes).toString('base64'),
    }));
    return this.call('POST', '/v1/manage/files/plugin-stage', { body: label === undefined ? { files: list } : { label, files: list } });
  }

  configImport(profile, content, force) {
    return this.call('POST', '/v1/manage/files/config-import', { body: force === undefined ? { profile, content } : { profile, content, force } });
  }

  configExport(profile) {
    return this.call('POST', '/v1/manage/files/config-export', { body: { profile } });
  }

  statsExport() {
    return this.call('POST', '/v1/manage/files/stats-export', { body: '' });
  }

  processStart(body) {
    return this.call('POST', '/v1/manage/process/start', { body });
  }

  processStop(kind) {
    return this.call('POST', '/v1/manage/process/stop', { body: { kind } });
  }

  processStatus() {
    return this.call('GET', '/v1/manage/process/status');
  }
}
