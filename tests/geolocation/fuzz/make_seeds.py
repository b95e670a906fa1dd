# Writes the seeds of the IP2Location fuzz target: small well-formed DB3 files (and two files
# the reader must judge invalid). Usage: python3 make_seeds.py geolocation_file
import struct, sys, os
out = sys.argv[1]
def build(v4rows, v6rows, type_=3, columns=4, year=20, product=0):
    # strings area after header and tables
    header = 64
    cols = columns - 1
    v4size = len(v4rows) * (4 + 4*cols)
    v6size = len(v6rows) * (16 + 4*cols)
    v4base = header + 1
    v6base = header + v4size + 1
    strings = bytearray()
    strbase = header + v4size + v6size
    def addstr(s):
        off = strbase + len(strings)
        b = s.encode()
        strings.extend(bytes([len(b)]) + b)
        return off
    def country(code, name):
        off = strbase + len(strings)
        strings.extend((bytes([len(code)]) + code.encode()).ljust(3, b'\0'))  # the long name follows 3 bytes on
        strings.extend(bytes([len(name)]) + name.encode())
        return off
    body = bytearray()
    for ip, cc, cn, region, city in v4rows:
        body += struct.pack('<I', ip)
        body += struct.pack('<III', country(cc, cn), addstr(region), addstr(city))[:4*cols]
    for ip, cc, cn, region, city in v6rows:
        body += ip.to_bytes(16, 'little')
        body += struct.pack('<III', country(cc, cn), addstr(region), addstr(city))[:4*cols]
    total = header + len(body) + len(strings)
    h = bytearray(64)
    h[0] = type_; h[1] = columns; h[2] = year; h[3] = 6; h[4] = 1
    struct.pack_into('<IIIIII', h, 5, len(v4rows), v4base if v4rows else 0, len(v6rows), v6base if v6rows else 0, 0, 0)
    h[29] = product; h[30] = 1
    struct.pack_into('<I', h, 31, total)
    return bytes(h + body + strings)

v4 = [(0, '-', '-', '-', '-'), (0x01000000, 'AU', 'Australia', 'Queensland', 'Brisbane'),
      (0x08080000, 'US', 'United States of America', 'California', 'Mountain View'),
      (0x08090000, '-', '-', '-', '-'), (0xFFFFFFFF, '-', '-', '-', '-')]
v6 = [(0, '-', '-', '-', '-'), (0x20010db8 << 96, 'DE', 'Germany', 'Berlin', 'Berlin'),
      (0x20010db9 << 96, '-', '-', '-', '-'), ((1 << 128) - 1, '-', '-', '-', '-')]
open(os.path.join(out, 'ipv4'), 'wb').write(build(v4, []))
open(os.path.join(out, 'ipv6'), 'wb').write(build([], v6))
open(os.path.join(out, 'both'), 'wb').write(build(v4, v6))
open(os.path.join(out, 'country_only'), 'wb').write(build(v4, [], type_=1, columns=2))
open(os.path.join(out, 'other_product'), 'wb').write(build(v4, [], year=23, product=2))
open(os.path.join(out, 'zip'), 'wb').write(b'PK\x03\x04' + bytes(80))
