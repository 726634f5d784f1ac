// Connects the protocol's own JavaScript client (npm centrifuge 5 with npm ws) to a chat socket
// address, subscribes to the chatroom channel and prints the publications it receives.
// Usage: node check.mjs WS_ADDRESS COUNT. Exits 0 once COUNT publications arrived.
import { Centrifuge } from "centrifuge";
import WebSocket from "ws";

const [address, count] = [process.argv[2], Number(process.argv[3] ?? 2)];
const client = new Centrifuge(address, { websocket: WebSocket, token: "guest-token", name: "js" });
const got = [];
const timer = setTimeout(() => {
    console.error("timed out; got", got.length);
    process.exit(1);
}, 10000);
client.on("connected", (ctx) => console.log("connected", ctx.client));
client.on("error", (ctx) => console.error("error", JSON.stringify(ctx.error)));
const sub = client.newSubscription("chatrooms.9.v2");
sub.on("subscribed", () => console.log("subscribed"));
sub.on("publication", (ctx) => {
    got.push(ctx.data);
    console.log("publication", JSON.stringify(ctx.data));
    if (got.length === count) {
        clearTimeout(timer);
        client.disconnect();
        process.exit(0);
    }
});
sub.subscribe();
client.connect();
