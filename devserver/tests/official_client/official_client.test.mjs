// The official SignalR JavaScript client against the development server: what a real hub
// client does must work, not only what the console's own client reads into the protocol.
//
//   node official_client.test.mjs /path/to/quorvan_devserver
//
// The server is started here on a free loopback port and stopped at the end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import * as signalR from "@microsoft/signalr";

const serverExecutable = process.argv[2] ?? process.env.QV_DEVSERVER;
let server;
let baseUrl;
let demo;

// Waits for `condition` to hold, at most `ms` milliseconds.
async function until(condition, ms, what) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

before(async () => {
  assert.ok(serverExecutable, "usage: node official_client.test.mjs QUORVAN_DEVSERVER");
  server = spawn(serverExecutable, ["--port", "0", "--hosts", "1", "--grant-delay", "50", "--screen", "320x200"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: server.stdout });
  await new Promise((resolve, reject) => {
    server.once("exit", (code) => reject(new Error(`the development server ended early (${code})`)));
    lines.on("line", (line) => {
      const listening = /listening on (http:\/\/\S+)/.exec(line);
      if (listening) baseUrl = listening[1];
      const account = /^demo account: user "(.*)", password "(.*)"$/.exec(line);
      if (account) demo = { username: account[1], password: account[2] };
      if (baseUrl && demo) resolve();
    });
  });
});

after(() => {
  server?.kill("SIGTERM");
});

async function signIn() {
  const reply = await fetch(`${baseUrl}/api/auth/operator/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(demo),
  });
  assert.equal(reply.status, 200);
  const record = await reply.json();
  assert.ok(record.accessToken);
  return record.accessToken;
}

// The hub's address as the support server publishes it: the token in "access_token" (the
// official client in a browser puts it there too; under Node it would send a header as well).
function hub(path, token) {
  return new signalR.HubConnectionBuilder()
    .withUrl(`${baseUrl}${path}?access_token=${encodeURIComponent(token)}`, {
      skipNegotiation: true, // the hubs speak WebSocket only, as the console's client does
      transport: signalR.HttpTransportType.WebSockets,
    })
    .configureLogging(signalR.LogLevel.None)
    .build();
}

test("each hub connects with a token, takes invocations and answers them", async () => {
  const token = await signIn();
  const presence = hub("/hubs/presence", token);
  const session = hub("/hubs/session", token);
  const relay = hub("/hubs/relay", token);
  try {
    let hosts;
    presence.on("HostListUpdated", (list) => (hosts = list));
    await presence.start();
    assert.equal(presence.state, signalR.HubConnectionState.Connected);
    // A blocking invocation gets its completion; a one-way one does not wait.
    await presence.invoke("RegisterOperator");
    await until(() => hosts !== undefined, 5000, "the host list");
    assert.equal(hosts.length, 1);
    const deviceId = hosts[0].deviceId;
    assert.ok(deviceId);

    let code;
    const chat = [];
    session.on("HostGrantedAccess", (granted) => session.send("JoinSession", granted.sessionCode));
    session.on("JoinedSession", (joined) => (code = joined.sessionCode));
    session.on("MonitorsAvailable", () => {});
    session.on("ChatMessageReceived", (message) => chat.push(message));
    await session.start();
    await session.send("RequestAccess", deviceId);
    await until(() => code !== undefined, 5000, "the joined session");

    let frames = 0;
    relay.on("ReceiveFrame", (bytes) => {
      // A screen frame as Base64 text, the JSON protocol's form of bytes.
      if (typeof bytes === "string" && Buffer.from(bytes, "base64").length > 0) frames += 1;
      relay.send("SendFrameAck", code);
    });
    await relay.start();
    await relay.send("JoinRelay", code);
    await until(() => frames >= 2, 10000, "frames paced by acknowledgements");

    await session.send("SendChatMessage", code, "hello from the official client");
    await until(() => chat.length >= 2, 5000, "the chat echo and the customer's answer");
    assert.equal(chat[0].message, "hello from the official client");
    assert.equal(chat[0].username, demo.username);
    assert.ok(chat.some((m) => m.operatorId === null || m.operatorId === undefined), "a customer message");

    await session.send("LeaveSession", code);
  } finally {
    await Promise.all([presence.stop(), session.stop(), relay.stop()]);
  }
});

test("a hub without a token is refused", async () => {
  const anonymous = new signalR.HubConnectionBuilder()
    .withUrl(`${baseUrl}/hubs/presence`, { skipNegotiation: true, transport: signalR.HttpTransportType.WebSockets })
    .configureLogging(signalR.LogLevel.None)
    .build();
  await assert.rejects(anonymous.start());
  assert.equal(anonymous.state, signalR.HubConnectionState.Disconnected);
});

test("the server's close message ends the connection with its error, and the client connects again", async () => {
  const token = await signIn();
  const presence = hub("/hubs/presence", token);
  let lists = 0;
  let closedWith;
  presence.on("HostListUpdated", () => (lists += 1));
  presence.onclose((error) => (closedWith = error ?? null));
  try {
    await presence.start();
    await presence.invoke("RegisterOperator");
    await until(() => lists === 1, 5000, "the first host list");

    // A record that is not JSON breaks the protocol: the server answers with its close message.
    presence.connection.send("this is not a hub record\u001e");
    await until(() => closedWith !== undefined, 5000, "the close message");
    assert.ok(closedWith instanceof Error);
    assert.match(closedWith.message, /Server returned an error on close: .*malformed message/);
    assert.equal(presence.state, signalR.HubConnectionState.Disconnected);

    // The same connection object starts again and is served as before.
    await presence.start();
    await presence.invoke("RegisterOperator");
    await until(() => lists === 2, 5000, "the host list after connecting again");
  } finally {
    await presence.stop();
  }
});

test("a dropped socket is reconnected by the client on its own", async () => {
  const token = await signIn();
  const presence = new signalR.HubConnectionBuilder()
    .withUrl(`${baseUrl}/hubs/presence?access_token=${encodeURIComponent(token)}`, {
      skipNegotiation: true,
      transport: signalR.HttpTransportType.WebSockets,
    })
    .withAutomaticReconnect([0, 100, 500])
    .configureLogging(signalR.LogLevel.None)
    .build();
  let lists = 0;
  let reconnected = false;
  presence.on("HostListUpdated", () => (lists += 1));
  presence.onreconnected(() => {
    reconnected = true;
    presence.invoke("RegisterOperator");
  });
  try {
    await presence.start();
    await presence.invoke("RegisterOperator");
    await until(() => lists === 1, 5000, "the first host list");
    // The socket goes away under the client, as on a network drop.
    presence.connection.transport._webSocket._socket.destroy();
    await until(() => reconnected, 10000, "the automatic reconnection");
    await until(() => lists === 2, 5000, "the host list after the reconnection");
    assert.equal(presence.state, signalR.HubConnectionState.Connected);
  } finally {
    await presence.stop();
  }
});
