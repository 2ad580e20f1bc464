#include <cctype>
#include <string>
#include <string_view>

#include "client/telegram/telegram_handler/handler.hpp"
#include "internal/controller/task_message.hpp"
#include "internal/domain/models.hpp"
#include "platform/core/log.hpp"

namespace teambridge::client::telegram::telegram_handler {

std::string taskSummary(const std::string& text) {
  auto lines = splitOn(text, '\n');
  if (lines.size() >= 2) return lines.front();
  auto words = splitOn(text, ' ');
  if (words.size() > 2) return words[0] + " " + words[1];
  return text;
}

std::string taskAnswer(int32_t id, bool captioned, const std::string& inviteLink) {
  const std::string idLine = fmt::format("<b>Task ID: </b> <code>{}</code>  was created", id);
  const std::string invitation = fmt::format(
      "Заходи в наш <a href=\"{}\">discord</a> чтобы отслеживать статус по задаче", inviteLink);
  if (captioned) {
    return "<b>I'm unable to work with files, but</b>\n<i>" + idLine + "</i>\n" + invitation;
  }
  return idLine + "\n" + invitation;
}

// The route takes "/task" and "/task@<our bot>"; the whole command word goes, so the bot's name
// is not filed as the start of the task.
std::string taskText(std::string_view text) {
  constexpr std::string_view command = "/task";
  if (text.starts_with(command) && text.size() > command.size() && text[command.size()] == '@') {
    std::size_t end = command.size();
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    return trimSpace(text.substr(end));
  }
  return trimSpace(removeFirst(text, command));
}

std::string taskTooLong(std::size_t chars, std::size_t room) {
  return fmt::format(
      "<b>Task is not created:</b> the text has {} characters, Discord takes at most {}. Please "
      "make it shorter and send it again.",
      chars, room);
}

MaybeError Handler::FarmTaskHandler(Context ctx, const Update& update) {
  const platform::telegram::Message& m = update.message();
  const bool captioned = !m.caption.empty();
  const std::string text = taskText(captioned ? m.caption : m.text);
  const std::string creator = "@" + (m.from ? m.from->userName : std::string());
  auto task = domain::NewTask(taskSummary(text), text, creator, std::to_string(m.chat.id));
  auto answerSender = [&](const std::string& answer) {
    (void)LogMessage(ctx, update, answer);
    return update.bot->SendMessage(outgoing(m.chat.id, answer, m.messageId, "HTML", true));
  };

  // Discord would refuse the post: nothing is stored and the sender is told why.
  if (std::size_t n = controller::Chars(text), room = controller::DescriptionRoomA(); n > room) {
    return answerSender(taskTooLong(n, room));
  }

  // The update may come again after a crash; the key makes the repeat find this task.
  const controller::UpdateKey from{update.update.updateId, m.chat.id, m.messageId};
  controller::TaskResult res;
  if (controller) {
    res = controller->InitTaskOnce(ctx, from, *task);
  } else {
    res.Err = Error("unable to create task: no controller");
  }
  if (!res.Err && !res.Task) res.Err = Error("unable to create task: nothing was stored");
  if (res.Err) {
    // Escaped: a "<" or "&" in the error would make Telegram refuse the whole copy.
    (void)LogMessage(ctx, update, escapeHTML(res.Err->message));
    // Nothing was kept, so the sender may send it again. The cause stays in the log chat: it may
    // name the database or Discord's reply.
    // A stop leaves the update unconfirmed: it comes again and is filed then.
    if (!res.Task && !res.Err->Is(ErrorKind::kCancelled)) {
      (void)update.bot->SendMessage(outgoing(m.chat.id, kTaskNotFiled, m.messageId, "HTML", true));
    }
    return res.Err;
  }

  if (res.Answered) return std::nullopt;  // a repeat of an update already answered

  if (auto err = answerSender(taskAnswer(res.Task->ID, captioned, conf.InviteLink))) return err;
  if (auto err = controller->TaskAnswered(ctx, from)) {
    platform::log::Printf("unable to record the answer to task {}: {}", res.Task->ID, *err);
  }
  return std::nullopt;
}

}  // namespace teambridge::client::telegram::telegram_handler
