// A manage-plane operator client on Node's own fetch: enrol with a one-time
// code, then call the plane with the bearer token it got.
//
//   import { ManageClient } from './manage_client.mjs';
//   const c = new ManageClient('http://127.0.0.1:9092');
//   const { code } = (await c.enrollStart({ label: 'desk' })).body;
//   const { token } = (await c.enrollComplete(code)).body;
//   (await c.status()).body.peer;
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
}
