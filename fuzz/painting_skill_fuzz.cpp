// A painting skill file can be replaced by the user (the data folder's asset/ wins over the
// shipped one): whatever its bytes, reading it gives a skill or a reason, never a crash, and a
// skill read is one the guides can be written from.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "layer4ai/skill_system.h"
#include "platform/json_file.h"

using namespace lumora::ai;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = lumora::jsonfile::parse(std::string(reinterpret_cast<const char*>(data), size));
    if (!file) return 0;
    try {
        Skill skill = painting_skill_from_json("fuzzed", *file);
        static const SkillDecisionEngine engine{std::shared_ptr<SkillIntegration>()};
        (void)engine.execution_guide(skill);
        (void)engine.execution_plan(skill);
        (void)skill.match("画一个 3d 饼图");
        SkillManager manager;
        manager.register_skill(std::move(skill));
        (void)manager.get_skill_guide("fuzzed");
        (void)manager.generate_system_prompt();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
