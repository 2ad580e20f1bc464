-- name: CreateTicket :one
INSERT INTO tickets (
    key, channelID, title
) VALUES (
    $1, $2, $3
    )
    RETURNING id, key, channelid, project_git, build_git, folder, created_at, deleted_at, updated_at, title

-- name: GetTicketByChannelID :one
SELECT id, key, channelid, project_git, build_git, folder, created_at, deleted_at, updated_at, title FROM tickets WHERE channelID = $1

-- name: UpdateTicketProjectGit :one
UPDATE tickets
SET project_git = $1, updated_at = $2
WHERE channelID = $3
RETURNING id, key, channelid, project_git, build_git, folder, created_at, deleted_at, updated_at, title

-- name: UpdateTicketBuildGit :one
UPDATE tickets
SET build_git = $1, updated_at = $2
WHERE channelID = $3
RETURNING id, key, channelid, project_git, build_git, folder, created_at, deleted_at, updated_at, title

-- name: UpdateTicketFolder :one
UPDATE tickets
SET folder = $1, updated_at = $2
WHERE channelID = $3
RETURNING id, key, channelid, project_git, build_git, folder, created_at, deleted_at, updated_at, title

-- name: SetNewConfig :one
UPDATE appconfig
SET ticket_id = ticket_id + 1
RETURNING ticket_key, ticket_id

-- name: InsertTask :one
INSERT INTO tasks (
    creator, creator_link, description
) VALUES (
    $1, $2, $3
    )
    RETURNING id, creator, creator_link, messageid, description, assignee, created_at, deleted_at, updated_at

-- name: UpdateTaskWithMessageID :exec
UPDATE tasks
SET messageID = $1
WHERE id = $2

-- name: StartTask :one
UPDATE tasks
SET updated_at = $1, assignee = $2
WHERE messageID = $3
RETURNING id, creator, creator_link, messageid, description, assignee, created_at, deleted_at, updated_at

-- name: CloseTask :one
UPDATE tasks
SET deleted_at = $1, assignee = $2
WHERE messageID = $3
RETURNING id, creator, creator_link, messageid, description, assignee, created_at, deleted_at, updated_at

-- name: DeleteTask :exec
DELETE FROM tasks
WHERE id = $1

-- name: GetTelegramUpdateTask :one
SELECT t.id, t.creator, t.creator_link, t.messageid, t.description, t.assignee, t.created_at, t.deleted_at, t.updated_at, u.answered_at
FROM telegram_updates u JOIN tasks t ON t.id = u.task_id
WHERE u.update_id = $1 AND u.chat_id = $2 AND u.message_id = $3

-- name: InsertTelegramUpdate :exec
INSERT INTO telegram_updates (
    update_id, chat_id, message_id, task_id
) VALUES (
    $1, $2, $3, $4
    )

-- name: SetTelegramUpdateAnswered :exec
UPDATE telegram_updates
SET answered_at = $4
WHERE update_id = $1 AND chat_id = $2 AND message_id = $3

-- name: GetForumPostTask :one
SELECT t.id, t.creator, t.creator_link, t.messageid, t.description, t.assignee, t.created_at, t.deleted_at, t.updated_at
FROM forum_posts p JOIN tasks t ON t.id = p.task_id
WHERE p.thread_id = $1

-- name: InsertForumPost :exec
INSERT INTO forum_posts (
    thread_id, task_id
) VALUES (
    $1, $2
    )

-- name: GetTaskByMessageID :one
SELECT id, creator, creator_link, messageid, description, assignee, created_at, deleted_at, updated_at
FROM tasks
WHERE messageid = $1
