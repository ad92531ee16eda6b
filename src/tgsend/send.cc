// Sends receipt images to Telegram chats through the relay.
