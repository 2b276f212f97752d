-- Wireshark dissector for KIV-TCP.
--
-- One KIV-TCP PDU travels in one UDP datagram: a 15-byte header followed by
-- the payload, with no length field, no checksum and no magic number.
--
--   offset  width  field        encoding
--        0      2  source port  unsigned, little-endian
--        2      2  dest port    unsigned, little-endian
--        4      4  seq number   unsigned, little-endian
--        8      4  ack number   unsigned, little-endian
--       12      1  SYN flag     byte as sent (0 or 1)
--       13      1  ACK flag     byte as sent (0 or 1)
--       14      1  FIN flag     byte as sent (0 or 1)
--       15      -  payload      the rest of the datagram
--
-- 0xFFFFFFFF in a sequence or acknowledgement number means "no number".
-- The ports in the header are the protocol's own (client 0, server 1234);
-- the UDP ports are fixed by the programs: server 13484, client 13485.
--
-- Use:  wireshark -X lua_script:tools/wireshark/kivtcp.lua capture.pcapng
--       tshark    -X lua_script:tools/wireshark/kivtcp.lua -r capture.pcapng
-- or copy this file into Wireshark's personal Lua plugins folder.

local HEADER_SIZE = 15
local NONE = 0xFFFFFFFF
local DEFAULT_PORTS = "13484,13485"
-- How much of a payload's text the Info column shows.
local INFO_TEXT_MAX = 40

local kivtcp = Proto("kivtcp", "KIV-TCP")

local f = {
    srcport = ProtoField.uint16("kivtcp.srcport", "Source port", base.DEC),
    dstport = ProtoField.uint16("kivtcp.dstport", "Destination port", base.DEC),
    seq = ProtoField.uint32("kivtcp.seq", "Sequence number", base.DEC),
    ack = ProtoField.uint32("kivtcp.ack", "Acknowledgment number", base.DEC),
    syn = ProtoField.uint8("kivtcp.flags.syn", "SYN", base.DEC),
    ackflag = ProtoField.uint8("kivtcp.flags.ack", "ACK", base.DEC),
    fin = ProtoField.uint8("kivtcp.flags.fin", "FIN", base.DEC),
    len = ProtoField.uint32("kivtcp.len", "Payload length", base.DEC),
    payload = ProtoField.bytes("kivtcp.payload", "Payload"),
}
kivtcp.fields = { f.srcport, f.dstport, f.seq, f.ack, f.syn, f.ackflag, f.fin, f.len, f.payload }

local ex = {
    bad_flag = ProtoExpert.new("kivtcp.flags.invalid", "Flag byte is neither 0 nor 1",
        expert.group.PROTOCOL, expert.severity.WARN),
    short = ProtoExpert.new("kivtcp.short", "Datagram shorter than the 15-byte KIV-TCP header",
        expert.group.MALFORMED, expert.severity.ERROR),
}
kivtcp.experts = { ex.bad_flag, ex.short }

kivtcp.prefs.ports = Pref.range("UDP ports", DEFAULT_PORTS,
    "UDP ports whose datagrams are decoded as KIV-TCP (server 13484, client 13485)", 65535)

-- Text of a payload up to its first zero byte, printable: control bytes and
-- bytes that do not form UTF-8 are escaped; valid UTF-8 is kept as it is.
local ESCAPES = { [9] = "\\t", [10] = "\\n", [13] = "\\r", [34] = "\\\"", [92] = "\\\\" }

local function utf8_length(s, i)
    local b = s:byte(i)
    local n
    if b >= 0xC2 and b <= 0xDF then n = 2
    elseif b >= 0xE0 and b <= 0xEF then n = 3
    elseif b >= 0xF0 and b <= 0xF4 then n = 4
    else return nil end
    if i + n - 1 > #s then return nil end
    for k = i + 1, i + n - 1 do
        local c = s:byte(k)
        if c < 0x80 or c > 0xBF then return nil end
    end
    local b2 = s:byte(i + 1)
    if (b == 0xE0 and b2 < 0xA0) or (b == 0xED and b2 > 0x9F)
        or (b == 0xF0 and b2 < 0x90) or (b == 0xF4 and b2 > 0x8F) then
        return nil
    end
    return n
end

-- Returns the escaped text and the number of characters it stands for.
local function printable(s, max_chars)
    local out = {}
    local i, chars = 1, 0
    while i <= #s do
        if max_chars and chars >= max_chars then
            return table.concat(out) .. "...", chars
        end
        local b = s:byte(i)
        if ESCAPES[b] then
            out[#out + 1] = ESCAPES[b]
            i = i + 1
        elseif b >= 0x20 and b < 0x7F then
            out[#out + 1] = string.char(b)
            i = i + 1
        else
            local n = b >= 0x80 and utf8_length(s, i) or nil
            if n then
                out[#out + 1] = s:sub(i, i + n - 1)
                i = i + n
            else
                out[#out + 1] = string.format("\\x%02x", b)
                i = i + 1
            end
        end
        chars = chars + 1
    end
    return table.concat(out), chars
end

-- The payload's bytes up to (not including) the first zero byte.
local function text_of(raw)
    local z = raw:find("\0", 1, true)
    if z then return raw:sub(1, z - 1) end
    return raw
end

-- The name of a PDU as the protocol uses it, from the flags as the
-- receivers test them (a flag is set when its byte is 1).
local function kind_of(syn, ack)
    if syn == 1 and ack == 1 then return "SYN-ACK" end
    if syn == 1 then return "SYN" end
    if ack == 1 then return "ACK" end
    return "DATA"
end

-- "SYN seq=0", "SYN-ACK seq=0 ack=0", "ACK ack=1", "DATA seq=1 len=5 \"hi\"":
-- numbers that carry "none" are left out; the length and the text are shown
-- for data and for any other PDU that carries a payload.
local function info_of(seq, ack, syn, ackflag, fin, raw)
    local kind = kind_of(syn, ackflag)
    local parts = { kind }
    if seq ~= NONE then parts[#parts + 1] = "seq=" .. seq end
    if ack ~= NONE then parts[#parts + 1] = "ack=" .. ack end
    if kind == "DATA" or #raw > 0 then
        parts[#parts + 1] = "len=" .. #raw
        if #raw > 0 then
            local text = text_of(raw)
            -- The text client keeps the line end of each line: leave it out.
            if text:sub(-1) == "\n" then text = text:sub(1, -2) end
            parts[#parts + 1] = "\"" .. printable(text, INFO_TEXT_MAX) .. "\""
        end
    end
    if fin == 1 then parts[#parts + 1] = "FIN" end
    return table.concat(parts, " ")
end

local function add_number(tree, field, range, name)
    local value = range:le_uint()
    local item = tree:add_le(field, range)
    if value == NONE then
        item:set_text(name .. ": none (0xffffffff)")
    end
    return value
end

local function add_flag(tree, field, range, name)
    local value = range:uint()
    local item = tree:add(field, range)
    if value > 1 then
        item:add_proto_expert_info(ex.bad_flag,
            string.format("%s flag byte is %d, neither 0 nor 1", name, value))
    end
    return value
end

local function dissect_short(tvb, pinfo, tree, size)
    pinfo.cols.protocol = "KIV-TCP"
    local root = size > 0 and tree:add(kivtcp, tvb()) or tree:add(kivtcp)
    root:append_text(string.format(" (%d bytes, shorter than the header)", size))
    -- Whatever fields fit, as far as they go.
    if size >= 2 then root:add_le(f.srcport, tvb(0, 2)) end
    if size >= 4 then root:add_le(f.dstport, tvb(2, 2)) end
    if size >= 8 then add_number(root, f.seq, tvb(4, 4), "Sequence number") end
    if size >= 12 then add_number(root, f.ack, tvb(8, 4), "Acknowledgment number") end
    root:add_proto_expert_info(ex.short,
        string.format("Malformed KIV-TCP: %d bytes, the header needs %d", size, HEADER_SIZE))
    pinfo.cols.info = string.format("Malformed KIV-TCP datagram (%d bytes, header needs %d)",
        size, HEADER_SIZE)
end

function kivtcp.dissector(tvb, pinfo, tree)
    local size = tvb:len()
    if size < HEADER_SIZE then
        dissect_short(tvb, pinfo, tree, size)
        return size
    end
    pinfo.cols.protocol = "KIV-TCP"
    local root = tree:add(kivtcp, tvb())

    local sport = tvb(0, 2):le_uint()
    local dport = tvb(2, 2):le_uint()
    root:add_le(f.srcport, tvb(0, 2))
    root:add_le(f.dstport, tvb(2, 2))
    local seq = add_number(root, f.seq, tvb(4, 4), "Sequence number")
    local ack = add_number(root, f.ack, tvb(8, 4), "Acknowledgment number")

    local flags = root:add(tvb(12, 3), "Flags")
    local syn = add_flag(flags, f.syn, tvb(12, 1), "SYN")
    local ackflag = add_flag(flags, f.ackflag, tvb(13, 1), "ACK")
    local fin = add_flag(flags, f.fin, tvb(14, 1), "FIN")
    local set = {}
    if syn == 1 then set[#set + 1] = "SYN" end
    if ackflag == 1 then set[#set + 1] = "ACK" end
    if fin == 1 then set[#set + 1] = "FIN" end
    flags:append_text(": " .. (#set > 0 and table.concat(set, ", ") or "none"))

    local plen = size - HEADER_SIZE
    local raw = ""
    if plen > 0 then raw = tvb(HEADER_SIZE, plen):raw() end
    local len_item = root:add(f.len, plen)
    len_item:set_generated()
    if plen > 0 then
        local text, chars = printable(text_of(raw))
        local item = root:add(f.payload, tvb(HEADER_SIZE, plen))
        item:set_text(string.format("Payload (%d bytes): \"%s\"", plen, text))
        if #text_of(raw) < plen then
            item:append_text(string.format(" then a zero byte%s",
                #text_of(raw) + 1 < plen and " and more" or ""))
        end
    end

    local info = info_of(seq, ack, syn, ackflag, fin, raw)
    root:append_text(string.format(", %d -> %d, %s", sport, dport, info))
    pinfo.cols.info = info
    return size
end

-- Registration on the UDP ports, kept in step with the preference.
local udp_port = DissectorTable.get("udp.port")
local registered = nil
local port_set = {}

-- "13484,13485" or "13000-13999,20000" as a set of numbers.
local function ports_of(range)
    local set = {}
    for part in range:gmatch("[^,%s]+") do
        local lo, hi = part:match("^(%d+)-(%d+)$")
        if lo then
            for p = tonumber(lo), math.min(tonumber(hi), 65535) do set[p] = true end
        elseif part:match("^%d+$") then
            set[tonumber(part)] = true
        end
    end
    return set
end

local function register_ports()
    local wanted = tostring(kivtcp.prefs.ports)
    if registered == wanted then return end
    if registered and registered ~= "" then udp_port:remove(registered, kivtcp) end
    if wanted ~= "" then udp_port:add(wanted, kivtcp) end
    registered = wanted
    port_set = ports_of(wanted)
end

function kivtcp.prefs_changed()
    register_ports()
end

register_ports()

-- UDP hands an empty datagram to no dissector: a post-dissector marks the
-- empty datagrams of the KIV-TCP ports as malformed.
local udp_srcport = Field.new("udp.srcport")
local udp_dstport = Field.new("udp.dstport")
local udp_length = Field.new("udp.length")
local kivtcp_empty = Proto("kivtcp_empty", "KIV-TCP empty datagrams")

function kivtcp_empty.dissector(tvb, pinfo, tree)
    local len, sport, dport = udp_length(), udp_srcport(), udp_dstport()
    if not (len and sport and dport) or len.value ~= 8 then return end
    if port_set[sport.value] or port_set[dport.value] then
        dissect_short(tvb, pinfo, tree, 0)
    end
end

register_postdissector(kivtcp_empty)
