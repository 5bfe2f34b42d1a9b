// Talking to the service: JSON requests whose failures carry the server's own `detail` text, uploads
// with byte progress, and following a job by its event stream. Paths are relative so the pages work
// under a secret path prefix too.

export class ApiError extends Error {
  constructor(status, detail) {
    super(detail);
    this.status = status;
  }
}

// The words to show for a failed answer: the server's `detail` (a text, or the list of problems of a
// refused request body), else a sentence naming the status.
export function detailText(status, body) {
  const detail = body && body.detail;
  // The framework's answer for a path this server does not have (an older or smaller service).
  if (status === 404 && detail === "Not Found") return "This service does not offer this yet (Not Found).";
  if (typeof detail === "string" && detail.trim()) return detail;
  if (Array.isArray(detail) && detail.length) {
    return detail
      .map((d) => (typeof d === "string" ? d : [(d.loc || []).filter((p) => p !== "body").join("."), d.msg || d.message].filter(Boolean).join(": ")))
      .join("; ");
  }
  if (status === 0) return "The service could not be reached. Check your connection and try again.";
  return `The service answered with an error (HTTP ${status}).`;
}

async function readBody(res) {
  const text = await res.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export async function request(method, path, { json, body, headers = {} } = {}) {
  const init = { method, credentials: "same-origin", headers: { Accept: "application/json", ...headers } };
  if (json !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(json);
  } else if (body !== undefined) {
    init.body = body;
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, detailText(0, null));
  }
  const data = await readBody(res);
  if (!res.ok) throw new ApiError(res.status, detailText(res.status, data));
  return data;
}

export const get = (path) => request("GET", path);
export const post = (path, json) => request("POST", path, { json: json ?? {} });
export const patch = (path, json) => request("PATCH", path, { json });
export const del = (path) => request("DELETE", path);

// Multipart upload through XMLHttpRequest, the one browser interface that reports bytes sent.
// onProgress(sent, total) is called as the body leaves the browser.
export function upload(path, formData, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", path);
    xhr.withCredentials = true;
    xhr.setRequestHeader("Accept", "application/json");
    xhr.upload.addEventListener("progress", (ev) => {
      if (onProgress) onProgress(ev.loaded, ev.lengthComputable ? ev.total : 0);
    });
    xhr.addEventListener("load", () => {
      let data = null;
      try {
        data = xhr.responseText ? JSON.parse(xhr.responseText) : null;
      } catch {
        data = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) resolve(data);
      else reject(new ApiError(xhr.status, detailText(xhr.status, data)));
    });
    xhr.addEventListener("error", () => reject(new ApiError(0, detailText(0, null))));
    xhr.addEventListener("abort", () => reject(new ApiError(0, "The upload was stopped.")));
    xhr.send(formData);
  });
}

const TERMINAL = new Set(["completed", "failed", "cancelled"]);
export const isTerminal = (status) => TERMINAL.has(status);

// Follows a job: the event stream while it stays open, else polling the job every few seconds.
// onUpdate(job) gets every snapshot; onNotice(text) hears about a lost stream; onError(err) a job that
// can no longer be read (signed out, gone). Returns a function that stops following.
export function followJob(jobId, { onUpdate, onNotice, onError }) {
  const base = `api/jobs/${encodeURIComponent(jobId)}`;
  let stopped = false;
  let source = null;
  let timer = null;

  const stop = () => {
    stopped = true;
    if (source) source.close();
    if (timer) clearTimeout(timer);
  };

  const poll = async () => {
    if (stopped) return;
    try {
      const job = await get(base);
      if (stopped) return;
      onUpdate(job);
      if (isTerminal(job.status)) return stop();
    } catch (err) {
      if (err.status && err.status !== 0 && err.status < 500) {
        stop();
        return onError(err);
      }
      onNotice("The service did not answer; trying again in a few seconds.");
    }
    timer = setTimeout(poll, 3000);
  };

  if (typeof EventSource === "undefined") {
    poll();
    return stop;
  }
  source = new EventSource(`${base}/stream`, { withCredentials: true });
  source.onmessage = (ev) => {
    let job;
    try {
      job = JSON.parse(ev.data);
    } catch {
      return;
    }
    onUpdate(job);
    if (isTerminal(job.status)) {
      source.close();
      // The terminal event carries the whole job; read it once more for fields a stream leaves out.
      get(base).then((full) => !stopped && onUpdate(full)).catch(() => {});
      stopped = true;
    }
  };
  source.onerror = () => {
    if (stopped) return;
    source.close();
    source = null;
    onNotice("Live updates were interrupted; checking the analysis every few seconds instead.");
    poll();
  };
  return stop;
}
