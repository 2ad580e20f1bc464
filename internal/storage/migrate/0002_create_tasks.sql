-- One row per task; created_at is shown in the task message, so it must be set at insert.
CREATE TABLE tasks (
    id serial PRIMARY KEY,
    creator text,
    creator_link text,
    messageid text,
    description text,
    assignee text,
    created_at timestamptz DEFAULT now(),
    deleted_at timestamptz,
    updated_at timestamptz
);

-- Button presses find the task by its message; NULL (no message yet) may repeat.
CREATE UNIQUE INDEX tasks_messageid_key ON tasks (messageid);
