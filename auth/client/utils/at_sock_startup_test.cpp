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
// Whether Winsock is started in this process: a socket can be made.
bool winsock_started()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return WSAGetLastError() != WSANOTINITIALISED;
    closesocket(s);
    return true;
}

TEST(AtSockStartup, StartsWinsockOnceAndTheRegistryFinalisationEndsIt)
{
    ASSERT_FALSE(winsock_started()) << "a test before this one left Winsock started";
    for (int round = 0; round < 2; round++) {  // a later initialisation starts it again
        SCOPED_TRACE(round);
        ASSERT_EQ(object_manager_initialize(), 0);
        ASSERT_EQ(at_sock_startup(), 0);
        auto *data = static_cast<WSADATA *>(registered_wsa_data());
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->wVersion, MAKEWORD(2, 2));
        EXPECT_TRUE(winsock_started());
        // Found registered (an initialisation that failed after this step left it): kept, and
        // not started a second time, which one cleanup would not end.
        ASSERT_EQ(at_sock_startup(), 0);
        EXPECT_EQ(registered_wsa_data(), data);
        ASSERT_EQ(object_manager_finalize(), 0);
        EXPECT_FALSE(winsock_started()) << "the finalisation left Winsock started";
    }
}

TEST(AtSockStartup, RefusedWithoutTheRegistryAndStartsNothing)
{
    ASSERT_FALSE(winsock_started());
    at_err_clear();
    EXPECT_EQ(at_sock_startup(), 0x6026);
    EXPECT_FALSE(winsock_started()) << "a refused start-up left Winsock started";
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
