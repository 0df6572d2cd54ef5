// TLS material for tests only, made fresh by the openssl program when the tests load (no key is
// kept in the repository): a self-signed certificate for "localhost" and 127.0.0.1 with its key,
// used by the scripted test server; and the certificate of an unrelated CA, which no server here
// is signed by.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

function selfSigned(name: string, altNames: string): { cert: string; key: string } {
  const dir = mkdtempSync(join(tmpdir(), "vorndb-node-tls-"));
  try {
    const key = join(dir, "key.pem");
    const cert = join(dir, "cert.pem");
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
      "-keyout", key, "-out", cert, "-days", "2", "-subj", `/CN=${name}`,
      "-addext", `subjectAltName=${altNames}`,
    ], { stdio: "ignore" });
    return { cert: readFileSync(cert, "utf8"), key: readFileSync(key, "utf8") };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const server = selfSigned("vorndb-node-driver-test", "DNS:localhost,IP:127.0.0.1");
const other = selfSigned("vorndb-node-driver-other-ca", "DNS:other.invalid");

export const TEST_CERT = server.cert;
export const TEST_KEY = server.key;
export const OTHER_CA = other.cert;
