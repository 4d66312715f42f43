// The ticket proof and the sign-on nonce, without a server: known answers computed
// independently of this code, and the order of the inputs that the server relies on.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ZimUserManager.h"

namespace kesm::test {
namespace {

using kes::KesString;

TEST(ZimHashTicketTest, ProofMatchesKnownAnswers) {
  struct Case {
    const char16_t* ticketID;
    const char16_t* ticket;
    const char16_t* n1;
    const char16_t* n2;
    const char* proof;
  };
  const Case cases[] = {
      {u"T1D", u"TICKET", u"0123456789ABCDEF0123456789ABCDEF", u"FEDCBA9876543210FEDCBA9876543210",
       "Lb5w3wkaNDF1tJtgDsbVBgeKd9q+uJSkIhzpdnnNWFGdatoC4q1nOTDozsNNIFInwPPH2T6/V1EqDU69IqA2+w=="},
      // Text goes in as UTF-8.
      {u"7F3A", u"票据+/=", u"N1", u"N2",
       "p6Bk+phwZz+JF4mDGazVowCH6EDk9ihVmjZsVxdjuMrHtF8Pa1Jf/xL1M3Jw34kO6/JRdLvFJUZw5ZqvGCXwoA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proof);
    EXPECT_EQ(ZimUserManager::HashTicket(c.ticketID, c.ticket, c.n1, c.n2).ToUtf8(), c.proof);
    // Swapped nonces or swapped ticket and id give another proof.
    EXPECT_NE(ZimUserManager::HashTicket(c.ticketID, c.ticket, c.n2, c.n1).ToUtf8(), c.proof);
    EXPECT_NE(ZimUserManager::HashTicket(c.ticket, c.ticketID, c.n1, c.n2).ToUtf8(), c.proof);
  }
}

TEST(ZimHashTicketTest, NonceIsFreshUpperCaseHexadecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string nonce = ZimUserManager::MakeNonce().ToUtf8();
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos) << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kesm::test
