// The page's side of the bridge, injected at document start into the packaged
// page only. `window.vantora.invoke(command, args)` sends one command and
// resolves with its JSON result or rejects with the error text;
// `window.vantora.listen(event, handler)` subscribes to a named event and
// resolves, once listening, with a function that stops listening.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.vantora;
  const listeners = new Map();  // event name -> Set of handlers

  const errorText = (e) => {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  };

  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({command: String(command), args: args === undefined ? {} : args});
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return channel.postMessage(message).then(
        (answer) => {
          const reply = JSON.parse(answer);
          if (reply.ok) return reply.value;
          throw reply.error;
        },
        (e) => {
          throw errorText(e);
        });
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') {
      return Promise.reject('listen: the handler must be a function');
    }
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload) => handler({event: name, payload});
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  };

  // Called by the program with an event name and its JSON payload.
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry(payload);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  };

  const hidden = {enumerable: false, configurable: false, writable: false};
  Object.defineProperty(window, 'vantora', {...hidden, value: Object.freeze({invoke, listen})});
  Object.defineProperty(window, '__vantoraDeliver', {...hidden, value: deliver});
})();
