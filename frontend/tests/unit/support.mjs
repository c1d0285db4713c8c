// A scripted daemon for the shell's unit tests: `invoke` records each call and answers through
// the command's responder (a rejection with NotImplemented when there is none).

/** A promise with its settle functions outside. */
export function deferred() {
  /** @type {(value?: any) => void} */ let resolve = () => {};
  /** @type {(reason?: any) => void} */ let reject = () => {};
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export const settle = () => new Promise((resolve) => setImmediate(resolve));

/** @param {Record<string, (args: any, call: number) => any>} [responders] */
export function scriptedDaemon(responders = {}) {
  /** @type {{name: string, args: any, argc: number}[]} */
  const calls = [];
  /** @param {string} name @param {any} [args] */
  function invoke(name, args) {
    calls.push({ name, args, argc: arguments.length });
    const responder = responders[name];
    if (!responder) return Promise.reject({ error: "NotImplemented", details: { command: name } });
    try {
      return Promise.resolve(responder(args, calls.filter((c) => c.name === name).length));
    } catch (error) {
      return Promise.reject(error);
    }
  }
  return {
    invoke,
    calls,
    responders,
    /** @param {string} name */
    of: (name) => calls.filter((c) => c.name === name),
    names: () => calls.map((c) => c.name),
  };
}

export const ipcError = { error: "IpcError", details: { message: "connection reset" } };
export const conflict = { error: "Conflict", details: { message: "operation_id reused" } };

/** A check answer offering `candidate` (or nothing new when null). */
export function checkAnswer(game, channel, candidate, fields = {}) {
  return {
    updates: [
      {
        game,
        channel,
        current_version: null,
        candidate_version: candidate ?? "1",
        has_update: candidate !== null,
        rollout_verdict: "eligible",
        ...fields,
      },
    ],
  };
}

export const launched = (id = "inst-1") => ({ instance_id: id, game: "ostrel", channel: "stable", pid: 1 });

/** A listen function with a way to deliver events to its live handlers. */
export function fakeListen() {
  /** @type {Map<string, Set<(value: any) => void>>} */
  const handlers = new Map();
  let registrations = 0;
  /** @param {string} name @param {(value: any) => void} handler */
  async function listen(name, handler) {
    registrations += 1;
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name)?.add(handler);
    return () => handlers.get(name)?.delete(handler);
  }
  return {
    listen,
    /** @param {string} name @param {any} payload */
    emit(name, payload) {
      for (const handler of [...(handlers.get(name) ?? [])]) handler({ event: name, id: 1, payload });
    },
    /** @param {string} name */
    count: (name) => handlers.get(name)?.size ?? 0,
    registrations: () => registrations,
  };
}
