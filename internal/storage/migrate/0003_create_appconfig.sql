-- Exactly one row: the project-key prefix and the number of the last project created.
CREATE TABLE appconfig (
    ticket_key text,
    ticket_id integer
);

INSERT INTO appconfig (ticket_key, ticket_id) VALUES ('TB', 0);
