"""The numeric marker rewrite (:N -> $N) and what it must leave alone."""

import unittest

import support  # noqa: F401  (puts the driver first on sys.path)
from vorndb._convert import rewrite_markers


class MarkerRewriteTest(unittest.TestCase):
    CASES = [
        # (statement as written, statement as sent)
        ("SELECT * FROM t WHERE id = :1", "SELECT * FROM t WHERE id = $1"),
        ("INSERT INTO t VALUES (:1,:2, :10)", "INSERT INTO t VALUES ($1,$2, $10)"),
        ("UPDATE t SET a=:2 WHERE b=:1", "UPDATE t SET a=$2 WHERE b=$1"),
        # The server's own form passes as written, alone or mixed.
        ("SELECT $1, :2", "SELECT $1, $2"),
        # Quoted texts, with doubled quotes inside.
        ("SELECT ':1'", "SELECT ':1'"),
        ("SELECT 'it''s :1', :1", "SELECT 'it''s :1', $1"),
        ("SELECT '''', :1, ''''", "SELECT '''', $1, ''''"),
        ("SELECT 'a' :1 'b'", "SELECT 'a' $1 'b'"),
        ("SELECT '12:30:00'", "SELECT '12:30:00'"),
        ("SELECT 'back\\slash :1' , :2", "SELECT 'back\\slash :1' , $2"),
        # Quoted names, with doubled quotes inside.
        ('SELECT "col:1" FROM t WHERE x = :1', 'SELECT "col:1" FROM t WHERE x = $1'),
        ('SELECT "a"":1" , :2', 'SELECT "a"":1" , $2'),
        ("SELECT \"it's\" , :1", "SELECT \"it's\" , $1"),
        ("SELECT 'say \":1\"', :1", "SELECT 'say \":1\"', $1"),
        # Line comments end at the newline; block comments do not nest.
        ("SELECT :1 -- and :2\nFROM t WHERE :2", "SELECT $1 -- and :2\nFROM t WHERE $2"),
        ("SELECT :1 // and :2\n, :2", "SELECT $1 // and :2\n, $2"),
        ("SELECT /* :1 */ :1", "SELECT /* :1 */ $1"),
        ("/* a /* :1 */ :2 */", "/* a /* :1 */ $2 */"),
        ("SELECT /* it's */ :1", "SELECT /* it's */ $1"),
        ("SELECT '--' , :1", "SELECT '--' , $1"),
        ("SELECT 5-:1, 6/:2, 7 - -:3", "SELECT 5-$1, 6/$2, 7 - -$3"),
        # Double colons are never markers, nor what follows them.
        ("SELECT x::1", "SELECT x::1"),
        ("SELECT x:::1", "SELECT x:::1"),
        ("SELECT a::text, :1", "SELECT a::text, $1"),
        # Colons that do not start a number.
        ("SELECT :a, :, x:", "SELECT :a, :, x:"),
        ("SELECT :\u0661", "SELECT :\u0661"),  # a digit, but not an ASCII one
        # Only the colon changes: what follows the number is untouched.
        ("SELECT :1abc", "SELECT $1abc"),
        ("SELECT :007", "SELECT $007"),
        # Unterminated quotes and comments run to the end.
        ("SELECT 'open :1", "SELECT 'open :1"),
        ('SELECT "open :1', 'SELECT "open :1'),
        ("SELECT /* open :1", "SELECT /* open :1"),
        ("SELECT :1 -- end :2", "SELECT $1 -- end :2"),
        # Non-ASCII around markers.
        ("SELECT 'é :1' , :1 AS ü", "SELECT 'é :1' , $1 AS ü"),
        ("", ""),
    ]

    def test_rewrite_table(self):
        for written, sent in self.CASES:
            with self.subTest(sql=written):
                self.assertEqual(rewrite_markers(written), sent)

    def test_only_marker_colons_change(self):
        # Every case keeps its length and differs only where ':' became '$'.
        for written, sent in self.CASES:
            with self.subTest(sql=written):
                self.assertEqual(len(written), len(sent))
                for a, b in zip(written, sent):
                    self.assertTrue(a == b or (a, b) == (":", "$"), (a, b))


if __name__ == "__main__":
    unittest.main()
