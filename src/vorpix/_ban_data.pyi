_ED: bytes
_EK: bytes
