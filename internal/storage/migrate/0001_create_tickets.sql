-- One row per project. Only id is NOT NULL: every other column may be NULL.
CREATE TABLE tickets (
    id serial PRIMARY KEY,
    key text,
    channelid text,
    project_git text,
    build_git text,
    folder text,
    created_at timestamptz DEFAULT now(),
    deleted_at timestamptz,
    updated_at timestamptz,
    title text
);

-- Two concurrent adoptions of one channel must not leave two rows.
CREATE UNIQUE INDEX tickets_channelid_key ON tickets (channelid);
