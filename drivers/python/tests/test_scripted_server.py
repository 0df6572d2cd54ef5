"""The driver against a scripted TLS peer: exactly what goes on the wire, older servers, and
answers a real server would not give (oversized or cut frames, unknown packet types)."""

import json
import shutil
import struct
import tempfile
import unittest
from pathlib import Path

import support
import vorndb

CERT = KEY = None
_FOLDER = None


def setUpModule():
    global CERT, KEY, _FOLDER
    _FOLDER = tempfile.mkdtemp(prefix="vorndb_py_peer_")
    CERT, KEY = support.make_certificate(Path(_FOLDER))


def tearDownModule():
    if _FOLDER:
        shutil.rmtree(_FOLDER, ignore_errors=True)


def completion(message="Query OK.", rows_affected=None):
    return {"message": message, "rows_affected": rows_affected}


class ScriptedTest(unittest.TestCase):
    def run_against(self, script, **connect_args):
        """Starts a peer running ``script`` and connects to it; returns (connection, server)."""
        server = support.ScriptedServer(CERT, KEY, script)
        options = dict(port=server.port, user="admin", password="pw", cafile=CERT)
        options.update(connect_args)
        try:
            conn = vorndb.connect(**options)
        except BaseException:
            server.join()
            raise
        self.addCleanup(conn.close)
        return conn, server


class RequestTest(ScriptedTest):
    def test_login_and_structured_request_bytes(self):
        def script(peer):
            login = peer.accept_login()
            self.assertEqual(login, b"bob\x00p\xc3\xa4ss\x00vorndb-python-sdk-v1")
            packet_type, payload = peer.recv()
            self.assertEqual(packet_type, 0x21)
            self.assertEqual(json.loads(payload), {
                "sql": "SELECT * FROM t WHERE a = $1 AND b = $2 AND c = ':3'",
                "params": ["x' OR '1'='1", None]})
            peer.send(0x06, {"columns": [{"name": "a", "type": "TEXT"}], "rows": [["v"]]})
            self.assertIsNone(peer.recv())  # the client closes

        conn, server = self.run_against(script, user="bob", password="päss")
        cur = conn.cursor()
        cur.execute("SELECT * FROM t WHERE a = :1 AND b = :2 AND c = ':3'",
                    ("x' OR '1'='1", None))
        self.assertEqual(cur.fetchall(), [("v",)])
        conn.close()
        server.join()

    def test_database_argument_selects_it_after_login(self):
        def script(peer):
            peer.accept_login()
            self.assertEqual(json.loads(peer.recv()[1]), {"sql": "USE shop", "params": []})
            peer.send(0x05, completion("Database changed to 'shop'."))
            peer.recv()

        conn, server = self.run_against(script, database="shop")
        conn.close()
        server.join()

    def test_database_argument_error_closes_the_connection(self):
        def script(peer):
            peer.accept_login()
            peer.recv()
            peer.send(0x04, {"code": "3D000", "message": "Error: Database 'nope' does not exist"})
            self.assertIsNone(peer.recv())

        server = support.ScriptedServer(CERT, KEY, script)
        with self.assertRaises(vorndb.ProgrammingError) as caught:
            vorndb.connect(port=server.port, user="admin", password="pw", cafile=CERT,
                           database="nope")
        self.assertEqual(caught.exception.code, "3D000")
        server.join()

    def test_database_names_that_are_not_plain_are_refused_before_connecting(self):
        for name in ("a b", "x; DROP DATABASE y", "1abc", "", "a-b", "a'b"):
            with self.subTest(name=name):
                with self.assertRaises(vorndb.InterfaceError):
                    vorndb.connect(port=1, user="u", password="p", cafile=CERT, database=name)

    def test_login_refusal(self):
        def script(peer):
            peer.recv()
            peer.send(0x12, "Err: Auth Failed")

        server = support.ScriptedServer(CERT, KEY, script)
        with self.assertRaises(vorndb.OperationalError) as caught:
            vorndb.connect(port=server.port, user="admin", password="bad", cafile=CERT)
        self.assertEqual(caught.exception.code, "28000")
        self.assertEqual(caught.exception.message, "Err: Auth Failed")
        self.assertNotIn("bad", str(caught.exception))
        server.join()

    def test_errors_keep_the_connection_usable(self):
        def script(peer):
            peer.accept_login()
            peer.recv()
            peer.send(0x04, {"code": "42601", "message": "Syntax Err: near 'SELEC'"})
            peer.recv()
            peer.send(0x05, completion("Query OK. 2 rows updated.", 2))
            peer.recv()

        conn, server = self.run_against(script)
        cur = conn.cursor()
        with self.assertRaises(vorndb.ProgrammingError) as caught:
            cur.execute("SELEC 1")
        self.assertEqual((caught.exception.code, caught.exception.message),
                         ("42601", "Syntax Err: near 'SELEC'"))
        self.assertIsNone(cur.description)
        self.assertEqual(cur.rowcount, -1)
        cur.execute("UPDATE t SET a = 1")
        self.assertEqual((cur.rowcount, cur.message), (2, "Query OK. 2 rows updated."))
        conn.close()
        server.join()

    def test_oversized_request_is_not_sent(self):
        def script(peer):
            peer.accept_login()
            packet_type, payload = peer.recv()
            self.assertEqual(json.loads(payload)["sql"], "SELECT 1")
            peer.send(0x05, completion())
            peer.recv()

        conn, server = self.run_against(script)
        cur = conn.cursor()
        with self.assertRaises(vorndb.DataError):
            cur.execute("SELECT :1", ["x" * 10_485_760])
        cur.execute("SELECT 1")  # the refused request left the stream intact
        conn.close()
        server.join()


class OlderServerTest(ScriptedTest):
    def test_fallback_to_the_text_exchange(self):
        def script(peer):
            peer.accept_login()
            # The structured request, taken for a statement by a server that predates it.
            packet_type, payload = peer.recv()
            self.assertEqual(packet_type, 0x21)
            peer.send(0x02, "Syntax Err: Unexpected character \"{\" at character 1")
            # Resent the old way.
            self.assertEqual(peer.recv(), (0x20, b"SELECT * FROM people"))
            peer.send(0x03, {"data": [["1", "NULL", "2.5"], ["2", "x", "NULL"]],
                             "headers": ["id", "name", "score"], "type": "table"})
            # Later statements go the old way at once.
            self.assertEqual(peer.recv(), (0x20, b"DELETE FROM people WHERE id = 1"))
            peer.send(0x02, "Query OK. 1 rows deleted.")
            # The statement with parameters is never sent: next comes the one after it.
            self.assertEqual(peer.recv(), (0x20, b"SHOW TABLES"))
            peer.send(0x03, "people\nother\n")
            self.assertIsNone(peer.recv())

        conn, server = self.run_against(script)
        cur = conn.cursor()
        cur.execute("SELECT * FROM people")
        self.assertTrue(conn.text_only)
        self.assertEqual([(d[0], d[1]) for d in cur.description],
                         [("id", "TEXT"), ("name", "TEXT"), ("score", "TEXT")])
        self.assertEqual(cur.fetchall(), [("1", "NULL", "2.5"), ("2", "x", "NULL")])
        self.assertEqual(cur.rowcount, 2)

        cur.execute("DELETE FROM people WHERE id = 1")
        self.assertEqual((cur.message, cur.rowcount, cur.description),
                         ("Query OK. 1 rows deleted.", -1, None))

        with self.assertRaises(vorndb.NotSupportedError):
            cur.execute("DELETE FROM people WHERE id = :1", [2])

        cur.execute("SHOW TABLES")
        self.assertEqual(cur.fetchall(), [("people",), ("other",)])
        conn.close()
        server.join()

    def test_first_statement_with_parameters_is_not_resent(self):
        def script(peer):
            peer.accept_login()
            self.assertEqual(peer.recv()[0], 0x21)
            peer.send(0x03, {"data": [], "headers": ["x"], "type": "table"})
            self.assertIsNone(peer.recv())

        conn, server = self.run_against(script)
        with self.assertRaises(vorndb.NotSupportedError):
            conn.cursor().execute("SELECT :1", [1])
        conn.close()
        server.join()
        self.assertEqual(len(server.peer.received), 2)  # the login and the one request


class BrokenStreamTest(ScriptedTest):
    """After an I/O or framing failure the connection refuses every use without touching the
    socket (the scripted peer sees it closed)."""

    def check_broken(self, answer, expected_text, peer_closes=False):
        def script(peer):
            peer.accept_login()
            peer.recv()
            answer(peer)
            if peer_closes:
                peer.sock.close()
            else:
                # The client drops the connection and sends nothing more.
                self.assertIsNone(peer.recv())

        conn, server = self.run_against(script)
        cur = conn.cursor()
        with self.assertRaises(vorndb.OperationalError) as caught:
            cur.execute("SELECT 1")
        self.assertIn(expected_text, str(caught.exception))
        server.join()
        for attempt in (lambda: cur.execute("SELECT 1"),
                        lambda: conn.cursor().execute("SELECT 2")):
            with self.assertRaises(vorndb.OperationalError) as again:
                attempt()
            self.assertIn("unusable", str(again.exception))
            self.assertIn(expected_text, str(again.exception))
        conn.close()
        self.assertTrue(conn.closed)
        with self.assertRaises(vorndb.InterfaceError):
            conn.cursor()

    def test_packet_too_large(self):
        self.check_broken(lambda peer: peer.send_raw(struct.pack(">BI", 0x05, 10_485_761)),
                          "Packet too large")

    def test_frame_cut_short(self):
        self.check_broken(lambda peer: peer.send_raw(struct.pack(">BI", 0x05, 100) + b"{\"mes"),
                          "closed the connection", peer_closes=True)

    def test_no_answer_at_all(self):
        self.check_broken(lambda peer: None, "closed the connection", peer_closes=True)

    def test_unknown_packet_type(self):
        self.check_broken(lambda peer: peer.send(0x7F, b"?"), "0x7f")

    def test_largest_frame_is_accepted(self):
        body = json.dumps(completion("Query OK.", 1)).encode()
        body += b" " * (10_485_760 - len(body))

        def script(peer):
            peer.accept_login()
            peer.recv()
            peer.send(0x05, body)
            peer.recv()
            peer.send(0x05, completion("again", 0))
            peer.recv()

        conn, server = self.run_against(script)
        cur = conn.cursor()
        cur.execute("UPDATE t SET a = 1")
        self.assertEqual((cur.message, cur.rowcount), ("Query OK.", 1))
        cur.execute("UPDATE t SET a = 2")
        self.assertEqual(cur.message, "again")
        conn.close()
        server.join()


class MalformedAnswerTest(ScriptedTest):
    ANSWERS = [
        (0x06, b"not json"),
        (0x06, {"columns": [{"name": "a", "type": "INT"}], "rows": [[1, 2]]}),
        (0x06, {"columns": [{"name": "a", "type": "INT"}], "rows": [["1"]]}),
        (0x06, {"columns": [{"name": "a"}], "rows": []}),
        (0x05, {"rows_affected": 1}),
        (0x05, {"message": "x", "rows_affected": "1"}),
        (0x04, {"message": "no code"}),
    ]

    def test_malformed_answers(self):
        answers = list(self.ANSWERS)

        def script(peer):
            peer.accept_login()
            for packet_type, payload in answers:
                peer.recv()
                peer.send(packet_type, payload)
            peer.recv()

        conn, server = self.run_against(script)
        cur = conn.cursor()
        for packet_type, payload in answers:
            with self.subTest(packet_type=packet_type, payload=payload):
                with self.assertRaises(vorndb.OperationalError) as caught:
                    cur.execute("SELECT 1")
                self.assertIn("malformed answer", str(caught.exception))
                self.assertIsNone(cur.description)
        conn.close()
        server.join()


class TlsTest(unittest.TestCase):
    def test_wrong_host_name_is_refused(self):
        server = support.ScriptedServer(CERT, KEY, lambda peer: None)
        with self.assertRaises(vorndb.OperationalError) as caught:
            vorndb.connect(port=server.port, user="u", password="p", cafile=CERT,
                           server_hostname="db.example.com")
        self.assertIn("TLS", str(caught.exception))
        try:
            server.join()
        except OSError:
            pass  # the peer's handshake fails too

    def test_missing_arguments_and_files(self):
        with self.assertRaises(vorndb.InterfaceError):
            vorndb.connect(port=1, user="u", password="p")
        with self.assertRaises(vorndb.InterfaceError):
            vorndb.connect(port=1, user="u\0x", password="p", cafile=CERT)
        with self.assertRaises(vorndb.OperationalError):
            vorndb.connect(port=1, user="u", password="p", cafile=_FOLDER + "/missing.pem")
        with self.assertRaises(vorndb.OperationalError):
            vorndb.connect(port=support.free_port(), user="u", password="p", cafile=CERT)


if __name__ == "__main__":
    unittest.main()
