"""A WebSocket server on 127.0.0.1 for the framer's socket test.

Prints its port on the first line of stdout, then one line per finished connection:
"closed <code> <reason>" with the close frame the client sent (1006 when there was none).
Each text message from the client is a command:
  echo <text>         sends <text> back
  fragments           sends "Hello wörld" as three fragments
  ping                pings with "beat", waits for the pong, then sends "pong received"
  big <n>             sends a text message of <n> "x"
  close <code> <why>  closes with that code and reason
  raw <hex>           writes the bytes as they are, whatever they mean
"""

import asyncio
import sys

import websockets


async def handler(ws):
    try:
        async for message in ws:
            command, _, rest = message.partition(" ")
            if command == "echo":
                await ws.send(rest)
            elif command == "fragments":
                await ws.send(["Hel", "lo ", "wörld"])
            elif command == "ping":
                pong = await ws.ping(b"beat")
                await pong
                await ws.send("pong received")
            elif command == "big":
                await ws.send("x" * int(rest))
            elif command == "close":
                code, _, reason = rest.partition(" ")
                await ws.close(int(code), reason)
            elif command == "raw":
                ws.transport.write(bytes.fromhex(rest))
    except websockets.ConnectionClosed:
        pass
    finally:
        await ws.wait_closed()
        print(f"closed {ws.close_code} {ws.close_reason}".rstrip(), flush=True)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=None,
                                compression=None, close_timeout=2) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        # Ends when the test closes stdin (or ends the process).
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
