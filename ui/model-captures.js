// Captures saved to files and opened again, a request as a curl command,
// a resend, and a whole record for the comparison: the bridge commands
// behind the capture bar. `session` is true while the views show an opened
// session file: the command then reads the exchanges from that file. Each
// resolves with the bridge's answer or rejects with its error.

// invoke(command, args) -> Promise: the shell's bridge.
export function createCaptureActions(invoke) {
  return {
    saveSession: (session) => invoke('save_session_file', { ids: null, session }),
    exportHar: (session) => invoke('save_har_file', { ids: null, session }),
    // Resolves with {name, count} of the opened file, or null when none was chosen.
    openSession: () => invoke('open_session_file', {}),
    curlCommand: (id, session) => invoke('as_curl', { id, session }),
    // args: {id, session, body?, allow_new_target?}; resolves with the new
    // record's {id, credentials, credentials_note}.
    resend: (args) => invoke('resend', args),
    // Writes the response body of `id` to a file chosen in the native
    // dialog: the program writes it, it never comes back through the bridge.
    // Resolves with {path, bytes}, or null when no file was chosen.
    saveBody: (id) => invoke('save_body_file', { id }),
    // The whole record without its frames.
    fetchExchange: (id, session) => invoke('get_exchange', { id, frames_limit: 0, session }),
  };
}
