// The verifier the till sets as the database superuser's password: the server's SCRAM-SHA-256
// form, checked against values computed independently (Python's hashlib and hmac).
#include <gtest/gtest.h>

#include "Stack.hpp"

namespace {

struct Case {
  std::string password, salt;
  int iterations;
  std::string verifier;
};

}  // namespace

TEST(StackDb, scramVerifierMatchesAnIndependentComputation) {
  const Case cases[] = {
      {"pencil", std::string("\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81", 16), 4096,
       "SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ==$WG5d8oPm3OtcPnkdi4Uo7BkeZkBFzpcXkuLmtbsT4qY=:"
       "wfPLwcE6nTWhTAmQ7tl2KeoiWGPlZqQxSrmfPwDl2dU="},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16), 4096,
       "SCRAM-SHA-256$4096:AAECAwQFBgcICQoLDA0ODw==$TX7+UsrUBzwTduL9bIMwpuJPwYfRDYpqrxHg2uTRAgE=:"
       "aYgdktib+LCYPSZ1/ognnmdY1b6RltHVRA6R52w9gcg="},
      {"x", std::string(16, '\xff'), 1,
       "SCRAM-SHA-256$1://///////////////////w==$pBCfaLPMFMj4w4eRTn729+i/4D2XauGYufVA2/Wibs0=:"
       "j7O+Jv5fRNKFWwRcnX/pbNhqyC4WFIusrSxoA5udEHg="},
  };
  for (const auto& c : cases) EXPECT_EQ(Stack::scramVerifier(c.password, c.salt, c.iterations), c.verifier);
}
