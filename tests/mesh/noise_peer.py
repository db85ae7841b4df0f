#!/usr/bin/python3
"""Runs a whole Noise_XX_25519_ChaChaPoly_BLAKE2s exchange with Debian's
dissononce, with fixed keys, and prints each message as hex, one a line:
three handshake messages, one transport message each way."""
import sys
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.dh.x25519.private import PrivateKey
from dissononce.hash.blake2s import Blake2sHash

si, ei, sr, er, req, rep = sys.argv[1:7]
class FixedDH(X25519DH):
    """Hands out a pinned ephemeral key, so the run is reproducible."""
    def __init__(self, ephemeral):
        super().__init__()
        self.ephemeral = ephemeral
    def generate_keypair(self, privatekey=None):
        return super().generate_keypair(privatekey or PrivateKey(bytes.fromhex(self.ephemeral)))
def kp(h):
    return X25519DH().generate_keypair(PrivateKey(bytes.fromhex(h)))
def state(e):
    return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), FixedDH(e))
a, b = state(ei), state(er)
a.initialize(XXHandshakePattern(), True, b"", s=kp(si))
b.initialize(XXHandshakePattern(), False, b"", s=kp(sr))
out = []
m = bytearray(); a.write_message(b"", m); out.append(bytes(m)); b.read_message(bytes(m), bytearray())
m = bytearray(); b.write_message(b"", m); out.append(bytes(m)); a.read_message(bytes(m), bytearray())
m = bytearray(); ca = a.write_message(b"", m); out.append(bytes(m)); cb = b.read_message(bytes(m), bytearray())
c = ca[0].encrypt_with_ad(b"", req.encode()); out.append(c); cb[0].decrypt_with_ad(b"", c)
c = cb[1].encrypt_with_ad(b"", rep.encode()); out.append(c)
for o in out:
    print(o.hex())
