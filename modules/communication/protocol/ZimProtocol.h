// The push protocol's numbers: start bytes, message types, header keys, body item
// types and the size limits that both the writer and the stream reader keep.
//
// One message on the wire: the start bytes 53 04 1B, the message type, the header
// items (key, 1-byte length, value), the body items (type, 2-byte little-endian
// length, value) and a final 00. Bit 7 of the message type marks a response; header
// keys below 0x80 carry a little-endian unsigned number, keys from 0x80 on UTF-8 text.

#pragma once

#include <cstddef>
#include <cstdint>

namespace kes {

inline constexpr uint8_t kZimStartBytes[3] = {0x53, 0x04, 0x1B};
inline constexpr uint8_t kZimEndByte = 0x00;
inline constexpr uint8_t kZimResponseBit = 0x80;

// Message types.
inline constexpr uint8_t kZimTypeNotification =
    0x03;  // server request; header 0x88 names the event
inline constexpr uint8_t kZimTypeSignOnFirst = 0x31;
inline constexpr uint8_t kZimTypeSignOnSecond = 0x32;
inline constexpr uint8_t kZimTypeSignOff = 0x33;
inline constexpr uint8_t kZimTypeKeepAlive = 0x34;
inline constexpr uint8_t kZimTypeAccepted = 0x80;
// The client's answer to a server request of any type other than a notification.
inline constexpr uint8_t kZimTypeUnsupported = 0x85;

// Header keys.
inline constexpr uint8_t kZimKeySequence = 0x01;  // number
inline constexpr uint8_t kZimKeyName = 0x81;      // text: name part of the message key
inline constexpr uint8_t kZimKeyUser = 0x86;      // text: user identity on sign-on requests
inline constexpr uint8_t kZimKeyEvent = 0x88;     // text: event name of a notification
inline constexpr uint8_t kZimFirstTextKey = 0x80;

// Body item types.
inline constexpr uint8_t kZimBodyText = 0xFE;
inline constexpr uint8_t kZimBodyBinary = 0xFF;

// The length fields are 1 byte for headers and 2 bytes for body items; the writer
// refuses longer values rather than storing a truncated length.
inline constexpr size_t kZimMaxHeaderValue = 255;
inline constexpr size_t kZimMaxBodyValue = 65535;
// The stream reader refuses a message that grows beyond these: a peer cannot make us
// hold more than this for one message, however many items it announces.
inline constexpr size_t kZimMaxMessageSize = size_t{1} << 20;
inline constexpr size_t kZimMaxMessageItems = 1024;

// Fixed parts of the wire form: start bytes, type and end byte; each header's key and
// length; each body item's type and length.
inline constexpr size_t kZimMessageOverhead = 5;
inline constexpr size_t kZimHeaderOverhead = 2;
inline constexpr size_t kZimBodyOverhead = 3;

// A header key the writer can put on the wire: 0x00 would read as the end of the
// message and 0xFE / 0xFF as the start of a body item.
constexpr bool zimIsValidHeaderKey(uint8_t key) {
  return key != kZimEndByte && key != kZimBodyText && key != kZimBodyBinary;
}

constexpr bool zimIsTextKey(uint8_t key) {
  return key >= kZimFirstTextKey;
}

}  // namespace kes
