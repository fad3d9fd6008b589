// The counts of the library arrays held by Java, and the two result shapes.
#include <mutex>
#include <unordered_map>

#include "AuthBridge.h"
#include "CConverter.h"
#include "natives.h"

namespace authbridge {

namespace {

std::recursive_mutex arrays_mu;
std::unordered_map<void *, int> &Arrays()
{
    static auto *arrays = new std::unordered_map<void *, int>;
    return *arrays;
}

}  // namespace

void RememberArray(void *array, int count)
{
    if (array == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> lock(arrays_mu);
    // Assignment replaces an older count, so an address used again for another array carries the
    // newest count.
    Arrays()[array] = count;
}

void ForgetArray(void *array)
{
    if (array == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> lock(arrays_mu);
    Arrays().erase(array);
}

int ArrayCount(void *array)
{
    std::lock_guard<std::recursive_mutex> lock(arrays_mu);
    auto it = array != nullptr ? Arrays().find(array) : Arrays().end();
    // An empty array is known and gives 0, which is why unknown needs the separate value -1.
    return it != Arrays().end() ? it->second : -1;
}

std::unique_lock<std::recursive_mutex> LockArrays() { return std::unique_lock<std::recursive_mutex>(arrays_mu); }

HeldElement ArrayElement(jlong array, jint index)
{
    void *a = HandleFromJava(array);
    std::unique_lock<std::recursive_mutex> lock(arrays_mu);
    // A negative index ends up at end() just like an unknown array. With a count of 3, index 2
    // passes and index 3 gives a null element; the lock moves into the result either way.
    auto it = a != nullptr && index >= 0 ? Arrays().find(a) : Arrays().end();
    if (it == Arrays().end() || index >= it->second)
        return HeldElement(std::move(lock), nullptr);
    return HeldElement(std::move(lock), static_cast<void **>(a)[index]);
}

qlnsat_brokerinfo_t *OptionalBroker(JNIEnv *env, jobject broker)
{
    return broker != nullptr ? getBrokerInfoFromWrapper(env, broker) : nullptr;
}

jstring TextResult(JNIEnv *env, int rc, char *text)
{
    // Owned before the checks so that every return frees the text; on success Utf8ToJava has
    // copied it by then.
    LibPtr<char> owned(text);
    if (Pending(env))
        return nullptr;
    if (rc != 0) {
        ThrowAtException(env, rc);
        return nullptr;
    }
    return Utf8ToJava(env, text);
}

jint CodeResult(JNIEnv *env, int rc)
{
    // An exception already pending is kept rather than replaced, and the code is returned
    // regardless.
    if (rc != 0 && !Pending(env))
        ThrowAtException(env, rc);
    return rc;
}

}  // namespace authbridge
