"""A small HTTP/2 client over python-h2 for the wire tests: requests, and what comes back."""
import socket

import h2.config
import h2.connection
import h2.events


class H2Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.flush()
        self.events = []

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def request(self, method, path, body=b"", headers=()):
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, [(":method", method), (":path", path), (":scheme", "http"),
                                        (":authority", "127.0.0.1"), *headers], end_stream=not body)
        if body:
            self.conn.send_data(stream, body, end_stream=True)
        self.flush()
        return stream

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        new = self.conn.receive_data(data)
        self.flush()
        self.events += new
        return new

    def wait_for(self, predicate):
        while True:
            for event in self.events:
                if predicate(event):
                    return event
            self.pump()

    def response(self, stream):
        headers = self.wait_for(lambda e: isinstance(e, h2.events.ResponseReceived) and e.stream_id == stream)
        self.wait_for(lambda e: isinstance(e, h2.events.StreamEnded) and e.stream_id == stream)
        body = b"".join(e.data for e in self.events if isinstance(e, h2.events.DataReceived) and e.stream_id == stream)
        return dict(headers.headers), body
