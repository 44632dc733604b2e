// The tests act as the reader's host: a host sets the stop SCN before reading (until it does,
// every record with an SCN lies beyond it). Tests of the stop SCN set their own and put this one
// back.
#include <gtest/gtest.h>

#include "mine/mine_interface.h"

namespace {

class no_stop_scn : public ::testing::Environment {
public:
    void SetUp() override { set_stop_SCN("18446744073709551615", "0"); }
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new no_stop_scn);

}  // namespace
