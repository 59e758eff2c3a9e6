// The page's only way to the program. Commands go to the window's script message handler "vesk",
// whose reply settles the promise; events come back through window.__veskEmit(event, payload).

const listeners = new Map(); // handle -> { event, callback }
let nextHandle = 1;

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error != null && typeof error.message === 'string') return error.message;
  return String(error);
}

// Runs a program command. Resolves with its JSON result; rejects with its error text.
export function invoke(cmd, args = {}) {
  let handler;
  try {
    handler = window.webkit.messageHandlers.vesk;
  } catch {
    handler = undefined;
  }
  if (handler == null || typeof handler.postMessage !== 'function') {
    return Promise.reject('the program is not reachable from this page');
  }
  try {
    return Promise.resolve(handler.postMessage({ cmd, args })).catch((error) => {
      throw errorText(error);
    });
  } catch (error) {
    return Promise.reject(errorText(error));
  }
}

// Calls `callback` with the payload of every later `event`. Resolves with a handle for unlisten.
export function listen(event, callback) {
  const handle = nextHandle++;
  listeners.set(handle, { event, callback });
  return Promise.resolve(handle);
}

export function unlisten(handle) {
  listeners.delete(handle);
}

window.__veskEmit = (event, payload) => {
  // Copy first: a callback may end its own or another subscription.
  for (const { event: wanted, callback } of [...listeners.values()]) {
    if (wanted !== event) continue;
    try {
      callback(payload);
    } catch (error) {
      console.error(error);
    }
  }
};
