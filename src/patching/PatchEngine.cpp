/*
 * Finds the patch engine's shared library, resolves its eight functions by name into a table and
 * keeps that table per path. LoadPatchEngine works under one lock and stores a table only once all
 * its functions are found, so callers never see a partly filled one.
 */
#include "patching/PatchEngine.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fileSynchronization::detail {

namespace {

std::string EnginePath()
{
    if (const char* path = std::getenv("QV_PATCH_APPLY_LIBRARY"); path && *path)
        return path;
    // Beside the library (or program) that holds this code.
    Dl_info info{};
    // dladdr maps this function's own address back to the file it was loaded from.
    if (dladdr(reinterpret_cast<void*>(&LoadPatchEngine), &info) && info.dli_fname && *info.dli_fname)
        return (std::filesystem::path(info.dli_fname).parent_path() / "libQVPatchApply.so").string();
    // Without a slash in the name, dlopen goes through the system's library search path.
    return "libQVPatchApply.so";
}

template <typename F>
bool Bind(void* module, const char* name, F& target)
{
    target = reinterpret_cast<F>(dlsym(module, name));
    return target != nullptr;
}

} // namespace

const PatchEngine* LoadPatchEngine(int32_t& errorCode)
{
    static std::mutex lock;
    // Keyed by path: the setting may name another engine later in the process. Engines are
    // never unloaded, so their functions stay valid for patchers still using them.
    static std::map<std::string, std::unique_ptr<PatchEngine>> loaded;

    const std::string path = EnginePath();
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = loaded.find(path); it != loaded.end())
        return it->second.get();
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call into the engine.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        // Failures are not cached, so a later call tries the same path again.
        errorCode = kModuleNotFound;
        return nullptr;
    }
    auto engine = std::make_unique<PatchEngine>();
    if (!Bind(module, "ExaPatchApplyOpen", engine->open) || !Bind(module, "ExaPatchApplyClose", engine->close) ||
        !Bind(module, "ExaPatchApplyStartFile", engine->startFile) ||
        !Bind(module, "ExaPatchApplyStartEntry", engine->startEntry) ||
        !Bind(module, "ExaPatchApplyDoEntryRaw", engine->doEntryRaw) ||
        !Bind(module, "ExaPatchApplyFinishEntry", engine->finishEntry) ||
        !Bind(module, "ExaPatchApplyFreeParsedEntry", engine->freeParsedEntry) ||
        !Bind(module, "ExaPatchApplyFinishFile", engine->finishFile)) {
        dlclose(module);
        errorCode = kProcNotFound;
        return nullptr;
    }
    return loaded.emplace(path, std::move(engine)).first->second.get();
}

} // namespace fileSynchronization::detail
