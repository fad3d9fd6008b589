// The sockets' start-up of the library's initialisation: on Windows Winsock is started once per
// initialisation, its data registered under WSA_DATA_OBJ_KEY, and the registry's finalisation
// ends it; elsewhere there is nothing to start.
#include "client/utils/at_sock.h"

#include <gtest/gtest.h>

#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/utils/at_object_manager.h"

namespace {

void *registered_wsa_data()
{
    at_string_t key{nullptr, 0};
    void *data = nullptr;
    at_strinit(&key, WSA_DATA_OBJ_KEY);
    object_manager_search(&key, &data);
    at_strfini(&key);
    at_err_clear();
    return data;
}

#ifdef _WIN32
// How many start-ups of Winsock this process holds (others than the library's too: OpenSSL's
// socket layer starts it as well). Counted by ending them one by one until Winsock answers that
// it is not started, then started again as often.
int winsock_users()
{
    int n = 0;
    while (n < 1000 && WSACleanup() == 0)
        n++;
    for (int i = 0; i < n; i++) {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    return n;
}

TEST(AtSockStartup, StartsWinsockOnceAndTheRegistryFinalisationEndsIt)
{
    const int others = winsock_users();
    for (int round = 0; round < 2; round++) {  // a later initialisation starts it again
        SCOPED_TRACE(round);
        ASSERT_EQ(object_manager_initialize(), 0);
        ASSERT_EQ(at_sock_startup(), 0);
        auto *data = static_cast<WSADATA *>(registered_wsa_data());
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->wVersion, MAKEWORD(2, 2));
        EXPECT_EQ(winsock_users(), others + 1);
        // Found registered (an initialisation that failed after this step left it): kept, and
        // not started a second time.
        ASSERT_EQ(at_sock_startup(), 0);
        EXPECT_EQ(registered_wsa_data(), data);
        EXPECT_EQ(winsock_users(), others + 1);
        ASSERT_EQ(object_manager_finalize(), 0);
        EXPECT_EQ(winsock_users(), others) << "the finalisation left Winsock started";
    }
}

TEST(AtSockStartup, RefusedWithoutTheRegistryAndStartsNothing)
{
    const int others = winsock_users();
    at_err_clear();
    EXPECT_EQ(at_sock_startup(), 0x6026);
    EXPECT_EQ(winsock_users(), others) << "a refused start-up left Winsock started";
    at_err_clear();
}
#else
TEST(AtSockStartup, HasNothingToStartOnUnix)
{
    ASSERT_EQ(object_manager_initialize(), 0);
    EXPECT_EQ(at_sock_startup(), 0);
    EXPECT_EQ(registered_wsa_data(), nullptr);
    EXPECT_EQ(object_manager_finalize(), 0);
}
#endif

}  // namespace
