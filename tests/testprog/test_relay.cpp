// The one check that decides whether a test program's log-record number may become an event.
#include <gtest/gtest.h>

#include <string>

#include "testprog/relay.h"

using qlx::testprog::relayable_event_number;

TEST(Relay, NumbersQlxdActsOnAreNeverRelayed) {
  struct Case {
    const char* no;
    bool relay;
  } cases[] = {
      {"I0199", false},  // ends qlxd
      {"E0199", true},
      {"I0198", true},
      // Fourth character 0: 01 to 08 act, 00 and 09 do not.
      {"E0101", false},
      {"E0102", false},
      {"W0103", false},
      {"I0104", false},
      {"I0105", false},
      {"I0106", false},
      {"I0307", false},
      {"I0308", false},
      {"I0807", false},
      {"I0808", false},
      {"D0001", false},
      {"M0002", false},
      {"I0100", true},
      {"E0809", true},
      {"I0300", true},
      // Fourth character 1: 11, 12, 14, 15, 17 and 18 act.
      {"E0111", false},
      {"I0112", false},
      {"I0114", false},
      {"I0115", false},
      {"I0117", false},
      {"W0118", false},
      {"I0110", true},
      {"I0113", true},
      {"I0116", true},
      {"I0119", true},
      // The test programs' own numbers.
      {"E3390", true},
      {"E3890", true},
      {"I0390", true},
      {"I0890", true},
      {"E3391", true},
      {"W2825", true},
      {"D1500", true},
      {"M1234", true},
      // Not a numbered message for qlxd: it would be searched for hard-error keywords.
      {"X1234", false},
      {"L1000", false},
      {"00000", false},
      {"e3390", false},
      {"E339", false},
      {"E33900", false},
      {"E33a0", false},
      {"", false},
      {"E 390", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relayable_event_number(c.no), c.relay) << c.no;
}

// Every number qlxd files as a numbered message, against the actions qlxd takes by its fourth
// and fifth characters.
TEST(Relay, EveryNumberOfEveryLetter) {
  int relayed = 0;
  for (char letter : std::string("DEIMW")) {
    for (int n = 0; n < 10000; ++n) {
      char no[6];
      std::snprintf(no, sizeof no, "%c%04d", letter, n);
      const int d4 = no[3] - '0', d5 = no[4] - '0';
      bool acts = std::string(no) == "I0199" || (d4 == 0 && d5 >= 1 && d5 <= 8) ||
                  (d4 == 1 && (d5 == 1 || d5 == 2 || d5 == 4 || d5 == 5 || d5 == 7 || d5 == 8));
      ASSERT_EQ(relayable_event_number(no), !acts) << no;
      relayed += acts ? 0 : 1;
    }
  }
  EXPECT_EQ(relayed, 5 * 10000 - 5 * 1400 - 1);
}
