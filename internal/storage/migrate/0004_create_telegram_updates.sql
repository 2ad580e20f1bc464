-- One row per Telegram update that filed a task, written in the task's own transaction, so that an
-- update delivered again (after a crash, before it was confirmed) finds its task instead of filing
-- another. The chat and message ids make a reused update id (Telegram picks ids at random after a
-- quiet week) match nothing. A task row that is removed takes its update with it.
CREATE TABLE telegram_updates (
    update_id bigint NOT NULL,
    chat_id bigint NOT NULL,
    message_id bigint NOT NULL,
    task_id integer NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,
    answered_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (update_id, chat_id, message_id)
);
