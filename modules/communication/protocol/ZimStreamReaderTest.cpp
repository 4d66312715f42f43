/*
 * Each test feeds serialized push-protocol bytes to ZimStreamReader::Append, in one arrival, in
 * cut-up arrivals or byte by byte, and compares the messages it returns. Messages built with
 * ZimRequest and ZimResponse are turned into expected bytes by bytesOf and joined with concat, so
 * most expectations come from Serialize rather than written-out bytes. A reader keeps partial
 * bytes between calls, which GetPendingSize reports. Once an arrival makes the stream invalid, the
 * reader returns no messages from then on. Messages and the header items they hold are shared
 * pointers and can outlive the reader.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZimStreamReader.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;
using Messages = std::vector<std::shared_ptr<ZimMessage>>;

// Copies the serialized buffer into a vector so tests can slice and join it by index.
Bytes bytesOf(const ZimMessage& message) {
  const KesBuffer buffer = message.Serialize();
  return Bytes(buffer.GetByteBuffer(), buffer.GetByteBuffer() + buffer.Size());
}

// Parts are appended in the given order, so concat({a, b}) is a followed directly by b.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// A notification with name, sequence and event headers and a text body, an accepted
// response and a keep-alive: every kind of item and both message kinds.
Bytes sampleStream() {
  // The request is held by a shared pointer because ZimResponse::Create below takes headers from
  // it; the accepted response should get the key "srv_300" from the name and sequence headers.
  auto shared = ZimRequest::Create(kZimTypeNotification);
  ZimRequest& notification = *shared;
  EXPECT_TRUE(notification.AddTextHeader(kZimKeyName, u"srv"));
  EXPECT_TRUE(notification.AddInt64Header(kZimKeySequence, 300));
  EXPECT_TRUE(notification.AddTextHeader(kZimKeyEvent, u"ChangeRemind"));
  EXPECT_TRUE(notification.AddTextBody(u"{\"count\":3}"));
  EXPECT_TRUE(notification.AddBody(ZimBody::Create(kZimBodyBinary, "\x01\x02\x03", 3)));
  auto accepted = ZimResponse::Create(kZimTypeAccepted, notification);
  return concat({bytesOf(notification), bytesOf(*accepted),
                 bytesOf(*ZimRequest::Create(kZimTypeKeepAlive, 5))});
}

// Describe texts give readable failure output when whole message lists are compared, where Equals
// would only report false.
std::vector<std::u16string> describe(const Messages& messages) {
  std::vector<std::u16string> texts;
  for (const auto& message : messages) {
    texts.push_back(message->Describe().Str());
  }
  return texts;
}

TEST(ZimStreamReaderTest, KeepAliveBytesReadAsTheRequest) {
  const Bytes bytes = {0x53, 0x04, 0x1B, 0x34, 0x01, 0x01, 0x05, 0x00};
  ZimStreamReader reader;
  Messages messages;
  ASSERT_TRUE(reader.Append(bytes.data(), bytes.size(), messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(messages[0]->IsResponse());
  EXPECT_EQ(messages[0]->Type(), kZimTypeKeepAlive);
  EXPECT_EQ(messages[0]->SequenceHeader()->GetInt64(), 5);
  // The key shows as "_5" because the message has a sequence header but no name header.
  EXPECT_EQ(messages[0]->Describe().Str(), u"ZimRequest 0x34 < _5 >\r\nH: 0x01 | L: 5");
  EXPECT_EQ(reader.GetPendingSize(), 0u);
}

TEST(ZimStreamReaderTest, TwoMessagesInOneArrivalComeBackInOrder) {
  const Bytes bytes = concat({bytesOf(*ZimRequest::Create(kZimTypeKeepAlive, 1)),
                              bytesOf(*ZimRequest::Create(kZimTypeSignOff, 2))});
  ZimStreamReader reader;
  Messages messages;
  ASSERT_TRUE(reader.Append(bytes.data(), bytes.size(), messages));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]->GetKey().Str(), u"_1");
  EXPECT_EQ(messages[1]->GetKey().Str(), u"_2");
  EXPECT_EQ(messages[1]->Type(), kZimTypeSignOff);
}

// The three cuts {0, a, b, size} split the stream into three arrivals, any of which may be empty
// (a == 0, b == a or b == size). So Append must also accept zero bytes without ending or
// corrupting a message.
TEST(ZimStreamReaderTest, EverySplitOfTheStreamGivesTheSameMessages) {
  const Bytes stream = sampleStream();
  ZimStreamReader whole;
  Messages expected;
  ASSERT_TRUE(whole.Append(stream.data(), stream.size(), expected));
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_TRUE(expected[0]->Equals(*expected[0]));
  EXPECT_EQ(expected[1]->GetKey().Str(), u"srv_300");
  EXPECT_EQ(expected[0]->GetFirstBodyString().Str(), u"{\"count\":3}");

  // Two cuts at every pair of positions, so each item is split at each of its bytes
  // (inside a body length, a value, between start bytes...) also next to another cut.
  for (size_t a = 0; a <= stream.size(); ++a) {
    // When a is not a multiple of 3, b steps by 7 to bound the number of pairs; every a still gets
    // the nearby cut b == a.
    for (size_t b = a; b <= stream.size(); b += (a % 3 == 0 ? 1 : 7)) {
      ZimStreamReader reader;
      Messages all;
      Messages arrived;
      const size_t cuts[] = {0, a, b, stream.size()};
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader.Append(stream.data() + cuts[i], cuts[i + 1] - cuts[i], arrived));
        all.insert(all.end(), arrived.begin(), arrived.end());
      }
      ASSERT_EQ(all.size(), expected.size()) << "cuts at " << a << ", " << b;
      for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_TRUE(all[i]->Equals(*expected[i])) << "cuts at " << a << ", " << b;
      }
    }
  }

  // Byte by byte, each message comes out with the arrival of its end byte.
  ZimStreamReader reader;
  Messages all;
  Messages arrived;
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_TRUE(reader.Append(&stream[i], 1, arrived));
    if (!arrived.empty()) {
      // Each sample message ends with 0x00 and the reader empties completely at that byte, so
      // pending is 0. Any other byte leaves bytes pending.
      EXPECT_EQ(stream[i], 0x00);
      EXPECT_EQ(reader.GetPendingSize(), 0u);
    } else {
      EXPECT_GT(reader.GetPendingSize(), 0u);
    }
    all.insert(all.end(), arrived.begin(), arrived.end());
  }
  EXPECT_EQ(describe(all), describe(expected));
}

// Each start differs from a valid one in value or order, yet the reader still accepts the first
// three bytes and judges them only when the fourth byte arrives.
TEST(ZimStreamReaderTest, WrongStartBytesAreRejectedAtTheFourthByte) {
  const Bytes starts[] = {
      {0x00, 0x04, 0x1B, 0x34}, {0x53, 0x00, 0x1B, 0x34}, {0x53, 0x04, 0x1C, 0x34},
      {0x1B, 0x04, 0x53, 0x34}, {0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const Bytes& start : starts) {
    ZimStreamReader reader;
    Messages messages;
    ASSERT_TRUE(reader.Append(start.data(), 3, messages));  // waits for the type byte
    EXPECT_FALSE(reader.Append(start.data() + 3, 1, messages));
    EXPECT_TRUE(reader.IsInvalid());
    // An invalid reader must report a non-empty error text.
    EXPECT_STRNE(reader.GetError(), "");
  }
}

// The two complete keep-alives before the bad message are not returned either, because an arrival
// that turns the stream invalid gives back no messages at all. The later good bytes are refused as
// well.
TEST(ZimStreamReaderTest, InvalidArrivalReturnsNothingAndTheStreamStaysInvalid) {
  const Bytes good = bytesOf(*ZimRequest::Create(kZimTypeKeepAlive, 9));
  const Bytes bad = {0x53, 0x04, 0x1B, 0x34, 0x00, 0x12, 0x34, 0x56, 0x78};
  const Bytes stream = concat({good, good, bad});
  ZimStreamReader reader;
  Messages messages;
  EXPECT_FALSE(reader.Append(stream.data(), stream.size(), messages));
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(reader.Append(good.data(), good.size(), messages));
  EXPECT_TRUE(messages.empty());
}

TEST(ZimStreamReaderTest, ItemsInAnyOrderAndEmptyValues) {
  // Body, header, empty body, empty text header, sequence 256 in two bytes; a response.
  const Bytes bytes = {0x53, 0x04, 0x1B, 0x85, 0xFE, 0x02, 0x00, 'o',  'k',  0x90, 0x02, 'h',
                       'i',  0xFF, 0x00, 0x00, 0x81, 0x00, 0x01, 0x02, 0x00, 0x01, 0x00};
  ZimStreamReader reader;
  Messages messages;
  ASSERT_TRUE(reader.Append(bytes.data(), bytes.size(), messages));
  ASSERT_EQ(messages.size(), 1u);
  // The shared pointer is copied because the second Append below overwrites messages.
  const std::shared_ptr<ZimMessage> held = messages[0];  // outlives the next Append
  const ZimMessage& m = *held;
  EXPECT_TRUE(m.IsResponse());
  EXPECT_EQ(m.GetClassName().Str(), u"ZimResponse");
  EXPECT_EQ(m.Headers().size(), 3u);
  EXPECT_EQ(m.Bodies().size(), 2u);
  // With no name header, the key is "_" followed by the sequence value, here 256.
  EXPECT_EQ(m.GetKey().Str(), u"_256");
  EXPECT_EQ(m.GetFirstBodyString().Str(), u"ok");
  EXPECT_EQ(m.Describe().Str(),
            u"ZimResponse 0x85 < _256 >\r\nH: 0x90 | S: hi\r\nH: 0x81 | S: \r\n"
            u"H: 0x01 | L: 256\r\nB: 0xFE | S: ok\r\nB: 0xFF | B: ");
  // Written back, headers come first; the bytes read back as the same message.
  const Bytes again = bytesOf(m);
  // Serializing reorders the items but adds no bytes, so the lengths match.
  EXPECT_EQ(again.size(), bytes.size());
  ZimStreamReader second;
  ASSERT_TRUE(second.Append(again.data(), again.size(), messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0]->Equals(m));
}

// Items of a message that came from a reader can no longer be added, so the counts stay at 3 and
// 2. The response reuses the notification's name header object; the shared pointers keep it alive
// after the reader and its messages go away.
TEST(ZimStreamReaderTest, ItemsKeepTheirMessageAliveAndArrivedMessagesStayAsTheyAre) {
  const Bytes stream = sampleStream();
  ZimMessage::HeaderRef name;
  std::shared_ptr<ZimResponse> response;
  {
    ZimStreamReader reader;
    Messages messages;
    ASSERT_TRUE(reader.Append(stream.data(), stream.size(), messages));
    ASSERT_EQ(messages.size(), 3u);
    ZimMessage& notification = *messages[0];
    EXPECT_FALSE(notification.AddTextHeader(0x90, u"late"));
    EXPECT_FALSE(notification.AddTextBody(u"late"));
    EXPECT_EQ(notification.Headers().size(), 3u);
    EXPECT_EQ(notification.Bodies().size(), 2u);
    name = notification.NameHeader();
    response = ZimResponse::Create(kZimTypeAccepted, notification);
    // Pointer equality shows that the header object itself is shared, not duplicated.
    EXPECT_EQ(response->Headers()[0], name.get());  // shared, not copied
  }
  // The reader and every message it returned are gone; the shared items remain.
  EXPECT_EQ(name->GetString().Str(), u"srv");
  EXPECT_EQ(response->GetKey().Str(), u"srv_300");
  EXPECT_EQ(response->Describe().Str(),
            u"ZimResponse 0x80 < srv_300 >\r\nH: 0x81 | S: srv\r\nH: 0x01 | L: 300");
}

// Each body of 60 000 bytes still fits a two-byte length. Arrivals of 1000 bytes split every body
// many times, and arrivals of 65543 bytes span item boundaries and sometimes whole keep-alives.
TEST(ZimStreamReaderTest, LargeMessagesAcrossManyArrivals) {
  // Messages of 4 bodies of 60 000 bytes, each followed by a keep-alive, in arrivals
  // smaller and larger than one body.
  Bytes stream;
  for (int m = 0; m < 3; ++m) {
    auto request = ZimRequest::Create(kZimTypeNotification, m);
    for (int b = 0; b < 4; ++b) {
      const Bytes value(60000, static_cast<uint8_t>(m * 16 + b));
      ASSERT_TRUE(request->AddBody(ZimBody::Create(kZimBodyBinary, value.data(), value.size())));
    }
    stream =
        concat({stream, bytesOf(*request), bytesOf(*ZimRequest::Create(kZimTypeKeepAlive, m))});
  }
  ZimStreamReader whole;
  Messages expected;
  ASSERT_TRUE(whole.Append(stream.data(), stream.size(), expected));
  ASSERT_EQ(expected.size(), 6u);
  // SCOPED_TRACE tags failures with the arrival size being tested.
  for (size_t arrival : {size_t{1000}, size_t{65536 + 7}}) {
    SCOPED_TRACE(arrival);
    ZimStreamReader reader;
    Messages all;
    Messages arrived;
    for (size_t offset = 0; offset < stream.size(); offset += arrival) {
      ASSERT_TRUE(reader.Append(stream.data() + offset, std::min(arrival, stream.size() - offset),
                                arrived));
      all.insert(all.end(), arrived.begin(), arrived.end());
    }
    ASSERT_EQ(all.size(), expected.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(all[i]->Equals(*expected[i])) << i;
    }
    // The stream ends exactly on a message end byte, so nothing may be left pending after the last
    // arrival.
    EXPECT_EQ(reader.GetPendingSize(), 0u);
  }
}

// A message of |bodies| binary items of |size| bytes each, without its end byte.
Bytes openMessage(size_t bodies, size_t size) {
  // The four start bytes; the last one is the message type, and each body below is 0xFF, a low
  // then high length byte, and that many value bytes.
  Bytes bytes = {0x53, 0x04, 0x1B, 0x03};
  for (size_t i = 0; i < bodies; ++i) {
    bytes.push_back(0xFF);
    bytes.push_back(static_cast<uint8_t>(size & 0xFF));
    bytes.push_back(static_cast<uint8_t>(size >> 8));
    bytes.insert(bytes.end(), size, 0x5A);
  }
  return bytes;
}

// Both limits are tested at the edge: a message exactly at the size limit and one with exactly
// kZimMaxMessageItems items pass. One more byte or one more item makes Append fail.
TEST(ZimStreamReaderTest, MessagesAreBoundedInSizeAndItems) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool valid;
  };
  // 4 + 16 * (3 + 65535) + 1 = 1048613 > 1 MiB; 15 such items and a 65455-byte one fill
  // it to the byte with the end byte.
  Bytes exactlyFull = openMessage(15, 65535);
  // This value is what remains of kZimMaxMessageSize after the start bytes, the 15 full items,
  // this item's three prefix bytes and the end byte, so the finished message is exactly the
  // maximum size.
  const size_t lastValue = kZimMaxMessageSize - exactlyFull.size() - 3 - 1;
  exactlyFull.insert(exactlyFull.end(), {0xFF, static_cast<uint8_t>(lastValue & 0xFF),
                                         static_cast<uint8_t>(lastValue >> 8)});
  exactlyFull.insert(exactlyFull.end(), lastValue, 0x11);
  exactlyFull.push_back(0x00);
  // This case stops right after the too-large length and sends no value bytes, so the reader has
  // to refuse the length itself.
  Bytes oneTooMany = openMessage(15, 65535);
  oneTooMany.insert(oneTooMany.end(), {0xFF, static_cast<uint8_t>((lastValue + 1) & 0xFF),
                                       static_cast<uint8_t>((lastValue + 1) >> 8)});
  Bytes maxItems = openMessage(kZimMaxMessageItems, 0);
  maxItems.push_back(0x00);
  Bytes tooManyItems = openMessage(kZimMaxMessageItems, 0);
  // After the maximum number of items, 0x02 stands where the end byte 0x00 is expected, so the
  // reader sees it as the start of one item too many.
  tooManyItems.push_back(0x02);

  const Case cases[] = {
      {"exactly 1 MiB", exactlyFull, true},
      {"a byte over 1 MiB, refused at the length", oneTooMany, false},
      {"1024 items", maxItems, true},
      {"1025th item", tooManyItems, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZimStreamReader reader;
    Messages messages;
    EXPECT_EQ(reader.Append(c.bytes.data(), c.bytes.size(), messages), c.valid);
    EXPECT_EQ(messages.size(), c.valid ? 1u : 0u);
    if (c.valid) {
      // A valid message reports a serialized size equal to the bytes it was read from.
      EXPECT_EQ(messages[0]->GetSerializedSize(), c.bytes.size());
    }
  }
}

}  // namespace
}  // namespace kes
