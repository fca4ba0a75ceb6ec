"""IPv4 TCP and UDP packets as an app's network stack writes them, and the reading of what the
forwarder writes back, for the program tests that talk to it in packets."""
import socket
import struct

FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _ip(source, destination, protocol, segment):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(segment), 1, 0x4000, 64, protocol, 0,
                         socket.inet_aton(source), socket.inet_aton(destination))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + segment


def _pseudo(source, destination, protocol, length):
    return socket.inet_aton(source) + socket.inet_aton(destination) + struct.pack("!BBH", 0, protocol, length)


def tcp(source, destination, seq, ack, flags, data=b"", mss=None):
    """A TCP packet from `source` to `destination`, each an (address, port) pair."""
    options = struct.pack("!BBH", 2, 4, mss) if mss else b""
    segment = struct.pack("!HHIIBBHHH", source[1], destination[1], seq, ack,
                          ((20 + len(options)) // 4) << 4, flags, 65535, 0, 0) + options + data
    value = checksum(_pseudo(source[0], destination[0], 6, len(segment)) + segment)
    return _ip(source[0], destination[0], 6, segment[:16] + struct.pack("!H", value) + segment[18:])


def udp(source, destination, data):
    segment = struct.pack("!HHHH", source[1], destination[1], 8 + len(data), 0) + data
    value = checksum(_pseudo(source[0], destination[0], 17, len(segment)) + segment) or 0xFFFF
    return _ip(source[0], destination[0], 17, segment[:6] + struct.pack("!H", value) + segment[8:])


def parse(packet):
    """A dict of the packet's fields, with "valid" telling whether its checksums hold; None for
    anything but a whole IPv4 TCP or UDP packet."""
    if len(packet) < 20 or packet[0] >> 4 != 4:
        return None
    header = (packet[0] & 0x0F) * 4
    if struct.unpack("!H", packet[2:4])[0] != len(packet):
        return None
    protocol = packet[9]
    source, destination = socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20])
    segment = packet[header:]
    valid = checksum(packet[:header]) == 0 and \
        checksum(_pseudo(source, destination, protocol, len(segment)) + segment) == 0
    fields = {"protocol": protocol, "valid": valid}
    if protocol == 6 and len(segment) >= 20:
        sport, dport, seq, ack, offset, flags, window = struct.unpack("!HHIIBBH", segment[:16])
        fields.update(source=(source, sport), destination=(destination, dport), seq=seq, ack=ack,
                      flags=flags, window=window, data=segment[(offset >> 4) * 4:])
    elif protocol == 17 and len(segment) >= 8:
        sport, dport = struct.unpack("!HH", segment[:4])
        fields.update(source=(source, sport), destination=(destination, dport), data=segment[8:])
    else:
        return None
    return fields
