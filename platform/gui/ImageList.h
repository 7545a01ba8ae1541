// A list of same-sized images, addressed by index: the small images of a list view's rows.
#pragma once

#include <QIcon>
#include <QList>

class TImageList
{
public:
    int Count() const { return static_cast<int>(m_images.size()); }
    void Add(const QIcon& image) { m_images.append(image); }
    // The image at `index`, or a null icon outside the list.
    QIcon Image(int index) const { return index >= 0 && index < m_images.size() ? m_images[index] : QIcon(); }

private:
    QList<QIcon> m_images;
};
