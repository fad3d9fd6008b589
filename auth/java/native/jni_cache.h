// The converters' look-ups made once: a class with the IDs of the methods they call on it. The
// class is held by a global reference, which keeps it loaded and so keeps its method IDs
// valid; the cache lives as long as the library. A look-up that fails is never kept: the next
// call looks again and the caller reports the failure exactly as it would uncached.
//
// Thread safety: any number of threads may use one cache. The first complete look-up is
// published with one compare-and-swap (an entry is never changed once visible); a thread that
// loses the race drops its own copy. Caches are namespace-scope objects of the converter
// sources (internal linkage, constant-initialised, so usable before any constructor runs).
#pragma once

#include <jni.h>

#include <atomic>
#include <cstddef>

#include "jni_text.h"

namespace authbridge {

struct MethodSpec {
    const char *name;
    const char *sig;
};

namespace cache_detail {

template <size_t N> struct Entry {
    jclass cls;  // global reference
    jmethodID ids[N];
};

// Publishes e unless an entry is there already; the entry that is visible afterwards.
template <size_t N> Entry<N> *Publish(JNIEnv *env, std::atomic<Entry<N> *> &slot, jclass cls,
                                      const jmethodID (&ids)[N])
{
    jclass global = static_cast<jclass>(env->NewGlobalRef(cls));
    if (global == nullptr)
        return nullptr;  // not kept; the IDs at hand still serve this call
    auto *e = new Entry<N>{global, {}};
    for (size_t i = 0; i < N; i++)
        e->ids[i] = ids[i];
    Entry<N> *expected = nullptr;
    if (slot.compare_exchange_strong(expected, e, std::memory_order_acq_rel))
        return e;
    env->DeleteGlobalRef(global);
    delete e;
    return expected;
}

}  // namespace cache_detail

// The IDs of N methods of the class of the objects a converter reads. The cache holds the
// first class on which all N were found; an object of another class (a subclass, say) has
// them looked up on its own class as before.
template <size_t N> class MethodCache {
  public:
    constexpr explicit MethodCache(const MethodSpec (&specs)[N]) : specs_(specs) {}
    MethodCache(const MethodCache &) = delete;
    MethodCache &operator=(const MethodCache &) = delete;

    // Fills ids for cls: false (no exception pending) when cls is null or lacks one of them.
    bool Get(JNIEnv *env, jclass cls, jmethodID (&ids)[N])
    {
        if (cls == nullptr)
            return false;
        cache_detail::Entry<N> *e = slot_.load(std::memory_order_acquire);
        if (e != nullptr && env->IsSameObject(e->cls, cls)) {
            for (size_t i = 0; i < N; i++)
                ids[i] = e->ids[i];
            return true;
        }
        for (size_t i = 0; i < N; i++) {
            ids[i] = MethodOf(env, cls, specs_[i].name, specs_[i].sig);
            if (ids[i] == nullptr)
                return false;
        }
        if (e == nullptr)
            cache_detail::Publish(env, slot_, cls, ids);
        return true;
    }

  private:
    const MethodSpec *specs_;
    std::atomic<cache_detail::Entry<N> *> slot_{nullptr};
};

template <size_t N> MethodCache(const MethodSpec (&)[N]) -> MethodCache<N>;

// A class found by name and, unless method is null, one method of it (a constructor is
// "<init>"). The class is looked up through FindClass as the uncached code did.
class NamedMethodCache {
  public:
    enum Result { kFound, kNoClass, kNoMethod };

    constexpr NamedMethodCache(const char *cls_name, const char *method, const char *sig)
        : cls_name_(cls_name), method_(method), sig_(sig)
    {
    }
    constexpr explicit NamedMethodCache(const char *cls_name)
        : NamedMethodCache(cls_name, nullptr, nullptr)
    {
    }
    NamedMethodCache(const NamedMethodCache &) = delete;
    NamedMethodCache &operator=(const NamedMethodCache &) = delete;

    const char *class_name() const { return cls_name_; }
    const char *sig() const { return sig_; }

    // *cls is a reference the caller must not delete (the cache's global one, or, when that
    // could not be made, a local one that lives until the native returns).
    Result Get(JNIEnv *env, jclass *cls, jmethodID *id)
    {
        cache_detail::Entry<1> *e = slot_.load(std::memory_order_acquire);
        if (e != nullptr) {
            *cls = e->cls;
            *id = e->ids[0];
            return kFound;
        }
        jclass local = FindClassQuiet(env, cls_name_);
        if (local == nullptr)
            return kNoClass;
        jmethodID ids[1] = {nullptr};
        if (method_ != nullptr) {
            ids[0] = MethodOf(env, local, method_, sig_);
            if (ids[0] == nullptr) {
                env->DeleteLocalRef(local);
                return kNoMethod;
            }
        }
        e = cache_detail::Publish(env, slot_, local, ids);
        if (e == nullptr) {
            *cls = local;
            *id = ids[0];
            return kFound;
        }
        env->DeleteLocalRef(local);
        *cls = e->cls;
        *id = e->ids[0];
        return kFound;
    }

    // The class alone (for a cache made without a method), or null.
    jclass Class(JNIEnv *env)
    {
        jclass cls = nullptr;
        jmethodID id = nullptr;
        return Get(env, &cls, &id) == kFound ? cls : nullptr;
    }

  private:
    const char *cls_name_;
    const char *method_;
    const char *sig_;
    std::atomic<cache_detail::Entry<1> *> slot_{nullptr};
};

}  // namespace authbridge
