package javaoldtest;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Message images for the drivers: a 4-byte big-endian size, the magic bytes 99 55 EE AA and
 * the fields, each a name-area length, the name with its NUL, a type byte, a size prefix and
 * the data. Written with string fields only; read for any field.
 */
final class Image {
    static final int STRING = 8;

    private Image() {
    }

    /** An image of string fields, given as name, value pairs. */
    static byte[] of(String... nameValues) {
        ByteArrayOutputStream fields = new ByteArrayOutputStream();
        for (int i = 0; i < nameValues.length; i += 2) {
            byte[] name = nameValues[i].getBytes(StandardCharsets.UTF_8);
            byte[] value = nameValues[i + 1].getBytes(StandardCharsets.UTF_8);
            fields.write(name.length + 1);
            fields.write(name, 0, name.length);
            fields.write(0);
            fields.write(STRING);
            if (value.length + 1 >= 120) throw new IllegalArgumentException("a short value only");
            fields.write(value.length + 1);
            fields.write(value, 0, value.length);
            fields.write(0);
        }
        return withHeader(fields.toByteArray());
    }

    /** The size word and magic before the fields' bytes. */
    static byte[] withHeader(byte[] fields) {
        int size = 8 + fields.length;
        byte[] image = new byte[size];
        image[0] = (byte) (size >>> 24);
        image[1] = (byte) (size >>> 16);
        image[2] = (byte) (size >>> 8);
        image[3] = (byte) size;
        image[4] = (byte) 0x99;
        image[5] = (byte) 0x55;
        image[6] = (byte) 0xEE;
        image[7] = (byte) 0xAA;
        System.arraycopy(fields, 0, image, 8, fields.length);
        return image;
    }

    /** The fields of an image in order: name to data bytes (a string without its NUL). */
    static Map<String, byte[]> fields(byte[] image) {
        Map<String, byte[]> out = new LinkedHashMap<>();
        int size = u32(image, 0), at = 8;
        while (at < size) {
            int area = image[at++] & 0xff, nameEnd = at;
            while (image[nameEnd] != 0) nameEnd++;
            String name = new String(image, at, nameEnd - at, StandardCharsets.UTF_8);
            at += area;
            int type = image[at++] & 0xff, first = image[at++] & 0xff, length;
            if (first < 120) {
                length = first;
            } else if (first == 0x79) {
                length = u16(image, at) - 2;
                at += 2;
            } else {
                length = u32(image, at) - 4;
                at += 4;
            }
            int dataLength = type == STRING ? length - 1 : length;
            byte[] data = new byte[Math.max(dataLength, 0)];
            System.arraycopy(image, at, data, 0, data.length);
            out.put(name, data);
            at += length;
        }
        return out;
    }

    static List<String> names(byte[] image) {
        return new ArrayList<>(fields(image).keySet());
    }

    /** A string field's value. */
    static String text(byte[] image, String name) {
        byte[] value = fields(image).get(name);
        return value == null ? null : new String(value, StandardCharsets.UTF_8);
    }

    static int u16(byte[] b, int at) {
        return (b[at] & 0xff) << 8 | (b[at + 1] & 0xff);
    }

    static int u32(byte[] b, int at) {
        return (b[at] & 0xff) << 24 | (b[at + 1] & 0xff) << 16 | (b[at + 2] & 0xff) << 8 | (b[at + 3] & 0xff);
    }
}
