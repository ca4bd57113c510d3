"""Lists compound files with an independent reader: for each file given, every storage and
stream path (joined with '/') and the hexadecimal bytes of every stream, as JSON on stdout."""
import json
import sys

import olefile

out = []
for name in sys.argv[1:]:
    with olefile.OleFileIO(name) as ole:
        paths = ['/'.join(p) for p in ole.listdir(streams=True, storages=True)]
        streams = {'/'.join(p): ole.openstream(p).read().hex() for p in ole.listdir(streams=True, storages=False)}
        out.append({'paths': paths, 'streams': streams})
json.dump(out, sys.stdout)
