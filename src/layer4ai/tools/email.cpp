// Mail: sending a message with the configured account.
#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"
#include "utilities/email_util.h"

namespace lumora::ai {

using namespace tools;

namespace tools {

// Registers send_email, whose handler passes its six JSON arguments straight to
// email_util::send_email and returns that call's reply.
void register_email_tools(AIControlLayer& layer) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    add("send_email", C::TASK,
        {{"to_email", prop("string", "收件人邮箱（多个用逗号分隔）")},
         {"subject", prop("string", "邮件主题")},
         {"body", prop("string", "邮件正文")},
         {"sender_name", prop("string", "发件人显示名称", "Lumora")},
         {"cc", prop("string", "抄送邮箱（多个用逗号分隔）")},
         {"attachments", prop("string", "附件路径（多个用逗号分隔）")}},
        {"to_email", "subject", "body"},
        "发送邮件。功能边界：支持HTML、抄送、附件。约束：需配置邮件凭据。异常：收件人无效返回错误。",
        {"给张三发邮件说明天开会"}, [](const json& a) {
            // sender_name falls back to the same name the schema advertises; cc and attachments
            // are passed on as single comma-separated strings, with splitting left to email_util.
            return email_util::send_email(str(a, "to_email"), str(a, "subject"), str(a, "body"),
                                          str(a, "sender_name", "Lumora"), str(a, "cc"),
                                          str(a, "attachments"));
        });
}

}  // namespace tools

}  // namespace lumora::ai
