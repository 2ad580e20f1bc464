-- One row per person's forum post filed as a task, written in the task's own transaction: the
-- thread is the key, so every path that reaches a post (the live event, a repeat, the catch-up,
-- a retry, another replica) finds the task already there instead of filing another, and resumes
-- whatever step the filing reached (task message, its id, the rename). A task has at most one post.
-- A task row that is removed takes its post key with it.
CREATE TABLE forum_posts (
    thread_id text PRIMARY KEY,
    task_id integer NOT NULL UNIQUE REFERENCES tasks (id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now()
);
