// A discord.js bot written the common way (default client settings, one `interactionCreate`
// handler), making the same Discord, database and service calls as teambridge for its seven
// commands, the task buttons and forum posts. It is a benchmark counterpart driven by tb_load,
// not a product: settings come from the environment tb_load sets, errors are logged without the
// request that failed (no token ends up in a log line).
'use strict';

const {
  Client, GatewayIntentBits, Events, ChannelType, ApplicationCommandOptionType,
  ActionRowBuilder, ButtonBuilder, ButtonStyle, MessageFlags, Routes,
} = require('discord.js');
const { Pool } = require('pg');

const env = process.env;
const apiURL = env.DISCORD_API_URL.replace(/\/v10\/?$/, '');
const client = new Client({ intents: [GatewayIntentBits.Guilds], rest: { api: apiURL } });
const pool = new Pool({
  host: env.DB_HOST, port: Number(env.DB_PORT), user: env.DB_USER,
  password: env.DB_PASS, database: env.DB_NAME,
});

const WORKING = '👩‍🍳 Cooking your query..';
const TAGS = { new: 'Не начат', progress: 'В работе', done: 'Готово' };
const TICKET_COLS =
  'id, key, channelid, project_git, build_git, folder, created_at, deleted_at, updated_at, title';
const TASK_COLS =
  'id, creator, creator_link, messageid, description, assignee, created_at, deleted_at, updated_at';

const log = (what, err) => console.error(`${new Date().toISOString()} ${what}: ${err?.message ?? err}`);

// Text options of the catalogue teambridge registers.
const str = (name, description, required, extra = {}) =>
  ({ type: ApplicationCommandOptionType.String, name, description, required, ...extra });
const COMMANDS = [
  { name: 'ping', description: 'pongs in a reply' },
  { name: 'coda_ticket', description: "Creates a ticket in Coda with the project's information" },
  { name: 'init_project', description: 'Connect project with Coda ID',
    options: [str('key', "The project's key from Coda", true, { min_length: 3 })] },
  { name: 'project', description: 'Create new development ticket',
    options: [str('project_name', 'Temporary project name', true, { min_length: 3 })] },
  { name: 'info', description: "Get project's info" },
  { name: 'repo', description: 'Creates repository of selected type. Name used for projects channels only',
    options: [
      str('repo_type', 'The type of repo', true, { choices: [
        { name: 'Unity project repo', value: 'project_repo' },
        { name: 'XCode build repo', value: 'build_repo' }] }),
      str('name', "Type the repository's name", false, { min_length: 3 })] },
  { name: 'folder', description: 'Command for cloud folder creation',
    options: [str('name', "Type the folder's name", false, { min_length: 3 })] },
];

// The slug of a name: runs of other characters become one hyphen, lower case.
const cut = (s) => s.replace(/[^A-Za-z0-9]+/g, ' ').trim().split(/\s+/).filter(Boolean)
  .map((w) => w.toLowerCase()).join('-');

const card = (p) => {
  let s = `## Project \`${p.name}\`:\n> 🔑 key: ${p.key}`;
  if (p.folder) s += `\n> 📂 folder: ${p.folder}`;
  if (p.project_git) s += `\n> 👾 project git: ${p.project_git}`;
  if (p.build_git) s += `\n> 🚀 build git: ${p.build_git}`;
  return s;
};
const projectOf = (row) => row && ({ ...row, name: row.title ?? '' });

const pad = (n, w = 2) => String(n).padStart(w, '0');
const when = (d) => {
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:` +
    `${pad(d.getMinutes())}:${pad(d.getSeconds())} ${sign}${pad(Math.floor(Math.abs(off) / 60))}` +
    `${pad(Math.abs(off) % 60)}`;
};

const taskRow = (start, closeDisabled, withStart) => {
  const row = new ActionRowBuilder();
  if (withStart) {
    row.addComponents(new ButtonBuilder().setCustomId('task_start').setLabel('Start')
      .setStyle(ButtonStyle.Success).setEmoji('🚀').setDisabled(!start));
  }
  row.addComponents(new ButtonBuilder().setCustomId('task_close').setLabel('Close')
    .setStyle(ButtonStyle.Danger).setEmoji('🍀').setDisabled(closeDisabled));
  return row;
};

async function ticketByChannel(id) {
  const r = await pool.query(`SELECT ${TICKET_COLS} FROM tickets WHERE channelID = $1`, [id]);
  return r.rows[0];
}

async function service(url, init) {
  const res = await fetch(url, { ...init, signal: AbortSignal.timeout(init.timeout ?? 5000) });
  const body = await res.text();
  if (!res.ok) throw new Error(`${init.method} answered ${res.status}`);
  return body;
}

async function createRepo(name) {
  const base = env.GIT_BASE_URL.replace(/\/$/, '');
  const headers = {
    Accept: 'application/vnd.github+json', 'X-GitHub-Api-Version': '2022-11-28',
    'Content-Type': 'application/json', Authorization: `Token ${env.GIT_TOKEN}`,
  };
  const repo = JSON.parse(await service(`${base}/orgs/${env.ORG}/repos`,
    { method: 'POST', headers, body: JSON.stringify({ name: cut(name), private: true }) }));
  await service(`${base}/orgs/${env.ORG}/teams/devs/repos/${env.ORG}/${repo.name}`,
    { method: 'PUT', headers, body: JSON.stringify({ permission: 'push' }) });
  return repo.html_url;
}

async function createFolder(name) {
  const base = env.CLOUD_BASE_URL.replace(/\/$/, '');
  const path = `/remote.php/dav/files/${env.CLOUD_USER}${env.ROOTDIR}${cut(name)}`;
  const auth = `Basic ${Buffer.from(`${env.CLOUD_USER}:${env.CLOUD_PASS}`).toString('base64')}`;
  await service(base + path, { method: 'MKCOL', headers: { Authorization: auth } });
  const xml = await service(base + path, {
    method: 'PROPFIND',
    headers: { Authorization: auth, 'Content-Type': 'text/xml; charset=utf-8' },
    body: '<?xml version="1.0"?><a:propfind xmlns:a="DAV:" xmlns:oc="http://owncloud.org/ns">' +
      '<a:prop><oc:fileid/></a:prop></a:propfind>',
  });
  const id = /<oc:fileid>(\d+)<\/oc:fileid>/.exec(xml);
  if (!id) throw new Error('unable to get fileid');
  return `${base}/f/${Number(id[1])}`;
}

async function createCoda(guildId, p) {
  const url = `${env.CODA_API_URL.replace(/\/$/, '')}/docs/${env.CODA_DOC_ID}/hooks/automation/` +
    env.CODA_RULE_ID;
  const body = JSON.stringify({ id: p.key, summary: p.name,
    url: `${env.DISCORD_WEB_URL}/channels/${guildId}/${p.channelid}`, git: p.project_git ?? '',
    'git-build': p.build_git ?? '', folder: p.folder ?? '' });
  const reply = JSON.parse(await service(url, { method: 'POST', timeout: 15000, body,
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${env.CODA_TOKEN2}` } }));
  if (!reply.requestId?.includes(':')) throw new Error('coda responded w/o mutate id');
  return reply.requestId;
}

const inProjects = (ch) => ch.parentId === env.PROJECTS_CHANNEL_GROUP;

const followUp = (i, content) => i.followUp({ content }).catch((e) => log('follow-up', e));

const handlers = {
  async ping(i) {
    const content = `**Pong to:** ${i.user}\n**App ID:** ${i.applicationId}\n` +
      `**Guild ID:** ${i.guildId}\nC**hannelID:** ${i.channelId}`;
    await i.editReply({ content, allowedMentions: { users: [i.user.id] } });
  },

  async info(i, ch) {
    let reply;
    try {
      const p = projectOf(await ticketByChannel(ch.id));
      reply = p ? card(p) : 'Something wrong with retrieving project from db';
    } catch (e) { reply = e.message; }
    await followUp(i, reply);
  },

  async init_project(i, ch) {
    if (!inProjects(ch)) return followUp(i, "This channel is not at the project's group");
    const key = i.options.getString('key');
    let reply;
    try {
      let row = await ticketByChannel(ch.id);
      if (!row) {
        row = (await pool.query(`INSERT INTO tickets (key, channelID, title) VALUES ($1, $2, $3) ` +
          `RETURNING ${TICKET_COLS}`, [key, ch.id, null])).rows[0];
      }
      reply = card({ ...row, name: row.key });
    } catch (e) { reply = `unable to init project: ${e.message}`; }
    return followUp(i, reply);
  },

  async project(i) {
    const title = i.options.getString('project_name');
    let created;
    try {
      created = await i.guild.channels.create({ name: title, type: ChannelType.GuildText });
    } catch (e) { return followUp(i, `chan creation problem: ${e.message}\n`); }
    let p;
    const db = await pool.connect();
    try {
      await db.query('BEGIN');
      const cfg = (await db.query(
        'UPDATE appconfig SET ticket_id = ticket_id + 1 RETURNING ticket_key, ticket_id')).rows[0];
      const key = `${cfg.ticket_key}-${cfg.ticket_id}`;
      await db.query(`INSERT INTO tickets (key, channelID, title) VALUES ($1, $2, $3) ` +
        `RETURNING ${TICKET_COLS}`, [key, created.id, title]);
      await db.query('COMMIT');
      p = { key, name: title };
    } catch (e) {
      await db.query('ROLLBACK').catch(() => {});
      let reply = `unable to create project: ${e.message}\n`;
      await created.delete().catch((d) => { reply += `\nunable to clean channel: ${d.message}\n`; });
      return followUp(i, reply);
    } finally { db.release(); }
    let edited;
    try {
      edited = await created.edit({ name: `${p.key}-${cut(title)}`, parent: env.PROJECTS_CHANNEL_GROUP });
    } catch (e) {
      return followUp(i, `channel ${p.key} created, but unable to edit follow up message: ${e.message}\n`);
    }
    try { await edited.send(card(p)); } catch (e) {
      log('message send problem', e);
      await followUp(i, 'Project was created, but there is some problem with init channel message');
    }
    return followUp(i, `Project was created: ${env.DISCORD_WEB_URL}/channels/${i.guildId}/${created.id}`);
  },

  async repo(i, ch) {
    await repeatNotice(i);
    const build = i.options.getString('repo_type') === 'build_repo';
    const name = i.options.getString('name') ?? '';
    let reply;
    try {
      const row = inProjects(ch) ? await ticketByChannel(ch.id) : undefined;
      if (row) {
        const p = projectOf(row);
        if (build ? p.build_git : p.project_git) {
          reply = `${card(p)}Errors: ${build ? 'build' : 'project'} git already exists`;
        } else {
          const url = await createRepo(build ? `${p.key}-build` : p.key);
          const col = build ? 'build_git' : 'project_git';
          const updated = (await pool.query(`UPDATE tickets SET ${col} = $1, updated_at = $2 ` +
            `WHERE channelID = $3 RETURNING ${TICKET_COLS}`, [url, new Date(), ch.id])).rows[0];
          reply = card(projectOf(updated));
        }
      } else if (!name) {
        reply = 'передано пустое имя';
      } else {
        const url = await createRepo(build ? `${name}-build` : name);
        reply = card({ name: '', key: '', [build ? 'build_git' : 'project_git']: url });
      }
    } catch (e) { reply = e.message; }
    await followUp(i, reply);
  },

  async folder(i, ch) {
    await repeatNotice(i);
    const name = i.options.getString('name') ?? '';
    let reply;
    try {
      const row = await ticketByChannel(inProjects(ch) ? ch.id : '');
      if (row) {
        let p = projectOf(row);
        if (!p.folder) {
          const link = await createFolder(p.key);
          p = projectOf((await pool.query(`UPDATE tickets SET folder = $1, updated_at = $2 ` +
            `WHERE channelID = $3 RETURNING ${TICKET_COLS}`, [link, new Date(), ch.id])).rows[0]);
        }
        reply = card(p);
      } else if (!name) {
        reply = 'Надо написать имя для папки, или создать папку из проекта!';
      } else {
        reply = card({ name: '', key: '', folder: await createFolder(name) });
      }
    } catch (e) { reply = e.message; }
    await followUp(i, reply);
  },

  async coda_ticket(i, ch) {
    if (!inProjects(ch)) return followUp(i, "This channel is not at the project's group");
    let reply;
    try {
      const p = projectOf(await ticketByChannel(ch.id));
      reply = p ? await createCoda(i.guildId, p) : 'unable to create coda: project wasn\'t found in the db';
    } catch (e) { reply = `unable to create coda: ${e.message}`; }
    return followUp(i, reply);
  },
};

// teambridge answers repo and folder with the working notice a second time (Discord refuses it).
async function repeatNotice(i) {
  await client.rest.post(Routes.interactionCallback(i.id, i.token), {
    auth: false, body: { type: 4, data: { content: WORKING, flags: 64 } },
  }).catch(() => {});
}

async function setFlag(thread, name) {
  const tag = thread.parent?.availableTags.find((t) => t.name === name);
  if (!tag) return log('tag', `no forum tag named '${name}' is known`);
  await thread.setAppliedTags([tag.id]);
}

async function press(i) {
  await i.deferUpdate().catch((e) => log('press ack', e));
  const start = i.customId === 'task_start';
  const assignee = `<@${i.user.id}>`;
  let task;
  try {
    const sql = start
      ? `UPDATE tasks SET updated_at = $1, assignee = $2 WHERE messageID = $3 RETURNING ${TASK_COLS}`
      : `UPDATE tasks SET deleted_at = $1, assignee = $2 WHERE messageID = $3 RETURNING ${TASK_COLS}`;
    task = (await pool.query(sql, [new Date(), assignee, i.message.id])).rows[0];
    if (!task) throw new Error('no rows in result set');
  } catch (e) {
    await i.channel.send(`Unable to update task at the db w/ error: ${e.message}`).catch(() => {});
    return;
  }
  const state = start
    ? `**TaskID: ${task.id}** Started by: ${task.assignee}\n🚀 Started at: ${when(task.updated_at)}\n`
    : `**TaskID: ${task.id}** Closed by: ${task.assignee}\n✅ Closed at: ${when(task.deleted_at)}\n`;
  await i.channel.send({ content: state, allowedMentions: { users: [i.user.id] } })
    .catch((e) => log('error while sending start task message', e));
  await i.message.edit({ components: [taskRow(false, !start, false)] })
    .catch((e) => log('th start message edition is not complete', e));
  await setFlag(i.channel, start ? TAGS.progress : TAGS.done)
    .catch((e) => log('error while `start` tag setting', e));
}

client.on(Events.InteractionCreate, async (i) => {
  try {
    if (i.isButton()) {
      if (i.customId === 'task_start' || i.customId === 'task_close') await press(i);
      return;
    }
    if (!i.isChatInputCommand() || !handlers[i.commandName]) return;
    await i.reply({ content: WORKING, flags: MessageFlags.Ephemeral }).catch((e) => log('working notice', e));
    const ch = i.channel;
    if (!ch) return log('channel', 'not in the cache');
    if (ch.type === ChannelType.DM) {
      await i.editReply("Yo, fella! I'm not working in private!");
      return;
    }
    await handlers[i.commandName](i, ch);
  } catch (e) { log(i.commandName ?? i.customId, e); }
});

// A person's post in the task forum becomes a task, as teambridge files it.
client.on(Events.ThreadCreate, async (thread) => {
  if (thread.parentId !== env.TASKS_CHANNEL || thread.ownerId === client.user.id) return;
  try {
    const list = await thread.messages.fetch({ limit: 1 });
    const first = list.first();
    if (!first) return;
    const msg = await thread.messages.fetch({ message: first.id, force: true });
    if (msg.author.id === client.user.id) return;
    const text = `${thread.name}\n${msg.content}`;
    const member = await thread.guild.members.fetch(msg.author.id);
    const creator = `${member.user}`;
    const prior = await pool.query(`SELECT t.id FROM forum_posts p JOIN tasks t ON t.id = p.task_id ` +
      `WHERE p.thread_id = $1`, [thread.id]);
    if (prior.rows.length > 0) return;
    const db = await pool.connect();
    let task;
    try {
      await db.query('BEGIN');
      task = (await db.query(`INSERT INTO tasks (creator, creator_link, description) VALUES ` +
        `($1, $2, $3) RETURNING ${TASK_COLS}`, [creator, null, text])).rows[0];
      await db.query('INSERT INTO forum_posts (thread_id, task_id) VALUES ($1, $2)', [thread.id, task.id]);
      await db.query('COMMIT');
    } catch (e) {
      await db.query('ROLLBACK').catch(() => {});
      await thread.send(`unable to write task to db, ${e.message}`).catch(() => {});
      return;
    } finally { db.release(); }
    const sent = await thread.send({ content: text, components: [taskRow(true, true, true)] });
    await pool.query('UPDATE tasks SET messageID = $1 WHERE id = $2', [sent.id, task.id]);
    const tag = thread.parent.availableTags.find((t) => t.name === TAGS.new);
    await thread.edit({ name: `Task ID: ${task.id}, by ${creator}`, appliedTags: tag ? [tag.id] : [] })
      .catch((e) => log('th edition is not complete', e));
  } catch (e) { log('post', e); }
});

client.once(Events.ClientReady, async () => {
  // The three state tags on the task forum, added where missing, as teambridge does at start.
  const forum = client.channels.cache.get(env.TASKS_CHANNEL);
  if (forum) {
    const have = forum.availableTags.map((t) => t.name);
    const add = [[TAGS.progress, '👩‍🍳'], [TAGS.done, '✅'], [TAGS.new, '🚧']]
      .filter(([n]) => !have.includes(n)).map(([name, emoji]) => ({ name, emoji: { name: emoji } }));
    if (add.length > 0) await forum.setAvailableTags([...forum.availableTags, ...add]).catch((e) => log('tags', e));
  }
  for (const c of COMMANDS) await client.application.commands.create(c).catch((e) => log('command', e));
  console.log('ready');
});

process.on('SIGINT', async () => {
  await client.destroy();
  await pool.end();
  process.exit(0);
});

client.login(env.DISCORD_TOKEN);
